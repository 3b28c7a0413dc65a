// Finding claude.exe on Windows, the system tools and the setup command lines.
#include "agent/parts.h"
#include "windows_env.h"

using namespace taruss;

namespace {

enum class Kind { file, folder };

struct LocatorRow {
  const char* name;
  std::vector<std::pair<std::wstring, Kind>> entries;  // relative to the test root
  std::optional<std::wstring> userprofile;            // "@" stands for the test root; nullopt: unset
  std::wstring path;                                  // PATH, "@" for the test root
  std::optional<std::wstring> expected;               // relative to the test root
};

std::wstring with_root(std::wstring text, const fs::path& root) {
  for (auto at = text.find(L'@'); at != std::wstring::npos; at = text.find(L'@', at + 1))
    text.replace(at, 1, root.wstring());
  return text;
}

class WindowsLocator : public WindowsEnv {
 protected:
  void SetUp() override {
    WindowsEnv::SetUp();
    for (const wchar_t* name : {L"USERPROFILE", L"PATH", L"APPDATA", L"LOCALAPPDATA"}) set_env(name, std::nullopt);
  }
  void make(const fs::path& p, Kind kind) {
    if (kind == Kind::folder) fs::create_directories(p);
    else write_file(p, "MZ");
  }
};

TEST_F(WindowsLocator, PhaseOneOrderAndSkips) {
  const LocatorRow rows[] = {
      {"profile folder before PATH",
       {{L"home\\.local\\bin\\claude.exe", Kind::file}, {L"bin1\\claude.exe", Kind::file}},
       L"@\\home",
       L"@\\bin1",
       L"home\\.local\\bin\\claude.exe"},
      {"PATH entries in order",
       {{L"bin1\\claude.exe", Kind::file}, {L"bin2\\claude.exe", Kind::file}},
       L"@\\home",
       L"@\\bin1;@\\bin2",
       L"bin1\\claude.exe"},
      {"a folder named claude.exe is skipped",
       {{L"bin1\\claude.exe", Kind::folder}, {L"bin2\\claude.exe", Kind::file}},
       L"@\\home",
       L"@\\bin1;@\\bin2",
       L"bin2\\claude.exe"},
      {"a WindowsApps folder is skipped",
       {{L"WindowsApps\\claude.exe", Kind::file}, {L"bin2\\claude.exe", Kind::file}},
       L"@\\home",
       L"@\\WindowsApps;@\\bin2",
       L"bin2\\claude.exe"},
      {"unset USERPROFILE looks relative to the current folder",
       {{L"cwd\\.local\\bin\\claude.exe", Kind::file}},
       std::nullopt,
       L"@\\bin1",
       L"cwd\\.local\\bin\\claude.exe"},
      {"an empty entry is the current folder", {{L"cwd\\claude.exe", Kind::file}}, L"@\\home", L"@\\bin1;;@\\bin2",
       L"cwd\\claude.exe"},
      {"a quoted entry keeps its \";\"",
       {{L"a;b\\claude.exe", Kind::file}, {L"b\\claude.exe", Kind::file}},
       L"@\\home",
       L"\"@\\a;b\";@\\b",
       L"a;b\\claude.exe"},
      {"quotes around part of an entry are removed too",
       {{L"c d\\claude.exe", Kind::file}},
       L"@\\home",
       L"@\\\"c d\"",
       L"c d\\claude.exe"},
      {"nothing anywhere", {{L"bin1\\other.exe", Kind::file}}, L"@\\home", L"@\\bin1;@\\missing", std::nullopt},
  };
  for (const auto& row : rows) {
    fs::path t = root / "case";
    fs::current_path(root);
    fs::remove_all(t);
    fs::create_directories(t / "cwd");
    for (const auto& [rel, kind] : row.entries) make(t / rel, kind);
    set_env(L"USERPROFILE", row.userprofile ? std::optional(with_root(*row.userprofile, t)) : std::nullopt);
    set_env(L"PATH", with_root(row.path, t));
    fs::current_path(t / "cwd");
    auto found = locate_claude();
    if (row.expected) {
      ASSERT_TRUE(found) << row.name;
      EXPECT_EQ(*found, t / *row.expected) << row.name;
    } else {
      EXPECT_FALSE(found) << row.name;
    }
  }
}

TEST_F(WindowsLocator, PhaseTwoTheNewestInstallationWins) {
  set_env(L"USERPROFILE", (root / "home").wstring());
  set_env(L"APPDATA", (root / "roaming").wstring());
  set_env(L"LOCALAPPDATA", (root / "local").wstring());
  // Only a WindowsApps copy on PATH: skipped, so the second phase runs.
  make(root / "WindowsApps" / "claude.exe", Kind::file);
  set_env(L"PATH", (root / "WindowsApps").wstring());
  EXPECT_FALSE(locate_claude());

  const auto now = fs::file_time_type::clock::now();
  auto version = [&](const fs::path& p, std::chrono::hours age) {
    make(p, Kind::file);
    fs::last_write_time(p, now - age);
  };
  fs::path code = root / "roaming" / "Claude" / "claude-code";
  version(code / "2.0.1" / "claude.exe", std::chrono::hours(3));
  version(code / "2.0.2" / "claude.exe", std::chrono::hours(1));
  EXPECT_EQ(locate_claude(), code / "2.0.2" / "claude.exe");

  // A Store package of the desktop application, newer still; other packages are not looked at.
  fs::path packages = root / "local" / "Packages";
  version(packages / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude" / "claude-code" / "2.1.0" / "bin" /
              "claude.exe",
          std::chrono::hours(0));
  version(packages / "Other" / "LocalCache" / "Roaming" / "Claude" / "claude-code" / "9" / "claude.exe",
          std::chrono::hours(-1));
  EXPECT_EQ(locate_claude(), packages / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Roaming" / "Claude" / "claude-code" /
                                 "2.1.0" / "bin" / "claude.exe");
  fs::remove_all(packages);

  // Equal times: the one that comes later in the candidate order.
  fs::last_write_time(code / "2.0.1" / "claude.exe", now - std::chrono::hours(1));
  auto order = agent_search().installations;
  auto a = std::find(order.begin(), order.end(), code / "2.0.1" / "claude.exe");
  auto b = std::find(order.begin(), order.end(), code / "2.0.2" / "claude.exe");
  ASSERT_TRUE(a != order.end() && b != order.end());
  EXPECT_EQ(locate_claude(), a > b ? *a : *b);

  // A copy on PATH outside WindowsApps wins over every installation.
  make(root / "bin" / "claude.exe", Kind::file);
  set_env(L"PATH", (root / "WindowsApps").wstring() + L";" + (root / "bin").wstring());
  EXPECT_EQ(locate_claude(), root / "bin" / "claude.exe");
}

TEST_F(WindowsLocator, NoClaudeMeansNoProcessAtAll) {
  set_env(L"USERPROFILE", (root / "home").wstring());
  set_env(L"PATH", (root / "empty").wstring());
  auto code = agent_check(AgentSetup{});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "claude");
  for (const char* step : {"belepes", "kapcsolat"}) {
    auto fix = agent_fix(step, AgentSetup{});
    ASSERT_FALSE(fix) << step;
    EXPECT_EQ(fix.error(), "Nincs Claude ezen a gépen.") << step;
  }
}

TEST_F(WindowsLocator, CommandLinesOfTheSetupSteps) {
  make(root / "home" / ".local" / "bin" / "claude.exe", Kind::file);
  set_env(L"USERPROFILE", (root / "home").wstring());
  auto claude = claude_command({"auth", "status"});
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ(claude->program, narrow((root / "home" / ".local" / "bin" / "claude.exe").wstring()));
  EXPECT_EQ(claude->args, (std::vector<std::string>{"auth", "status"}));
  EXPECT_EQ(claude->unset_env, (std::vector<std::string>{"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}));

  set_env(L"SystemRoot", L"D:\\Win");
  EXPECT_EQ(system_tool_path("curl"), "D:\\Win\\System32\\curl.exe");
  set_env(L"SystemRoot", std::nullopt);
  EXPECT_EQ(system_tool_path("tar"), "C:\\Windows\\System32\\tar.exe");

  // The build's own address of the install script: the PowerShell one.
  AgentSetup setup;
  EXPECT_TRUE(setup.install_script_url.starts_with("https://")) << setup.install_script_url;
  EXPECT_TRUE(setup.install_script_url.ends_with("/install.ps1")) << setup.install_script_url;
  set_env(L"SystemRoot", L"D:\\Win");
  auto install = agent_install_command(setup.install_script_url);
  EXPECT_EQ(install.program, "D:\\Win\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(install.args, (std::vector<std::string>{"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
                                                    "$ErrorActionPreference='Stop'; irm " + setup.install_script_url +
                                                        " | iex"}));
  set_env(L"SystemRoot", std::nullopt);
  EXPECT_TRUE(install.unset_env.empty() && install.set_env.empty());
}

TEST_F(WindowsLocator, ReadRuleWritesTheDriveAsAFolder) {
  const std::pair<std::wstring, std::string> rows[] = {
      {L"C:\\Users\\Éva\\AppData\\Local\\hu.taruss.idomero\\mi-kollegak\\bovitmeny",
       "/c/Users/Éva/AppData/Local/hu.taruss.idomero/mi-kollegak/bovitmeny"},
      {L"D:\\x\\bovitmeny", "/d/x/bovitmeny"},
      {L"\\\\server\\share\\bovitmeny", "//server/share/bovitmeny"},
  };
  for (const auto& [path, rule] : rows) EXPECT_EQ(permission_rule_path(path), rule);
  auto t = run_tool_permissions(L"D:\\x\\bovitmeny", {"mcp__taruss-iroda"});
  EXPECT_TRUE(t.allowed.starts_with("Agent,Skill,ToolSearch,Read(//d/x/bovitmeny/**),")) << t.allowed;
}

}  // namespace
