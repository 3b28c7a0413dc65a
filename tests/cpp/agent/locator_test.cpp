// Finding `claude`, and agent_check when there is none.
#include <unistd.h>

#include "agent_env.h"

using namespace taruss;

namespace {

// What gets created at an entry's path. `file` and `link_to_file` lead to something executable;
// the other three are things the search must pass over.
enum class Kind { file, not_executable, folder, link_to_file, broken_link };

// One case: the tree to build, the environment to search it with, and the path that must come
// back. An empty `expected` means the search must find nothing.
struct LocatorRow {
  const char* name;
  std::vector<std::pair<std::string, Kind>> entries;  // relative to the test root
  std::string path;                                   // PATH, "@" standing for the test root
  bool unset_home;
  std::optional<std::string> expected;  // relative to the test root
};

// The current folder belongs to the whole process, so a test that changes it has to put it back
// for the tests after it.
class LocatorTest : public AgentEnv {
 protected:
  void SetUp() override {
    AgentEnv::SetUp();
    old_cwd = fs::current_path();
  }
  void TearDown() override {
    // Goes first, so that the process no longer stands inside the temporary folder when the base
    // class lets go of it.
    fs::current_path(old_cwd);
    AgentEnv::TearDown();
  }
  fs::path old_cwd;
};

// With the root /tmp/t/case, "@/bin1:@/bin2" becomes "/tmp/t/case/bin1:/tmp/t/case/bin2". Empty
// entries, as in "@/bin1::@/bin2", pass through unchanged.
std::string with_root(std::string text, const fs::path& root) {
  for (auto at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) text.replace(at, 1, root.string());
  return text;
}

// The variables are set with plain setenv and unsetenv here: AgentEnv::SetUp has already
// remembered HOME, XDG_DATA_HOME and PATH, so TearDown restores them.
TEST_F(LocatorTest, OrderAndSkips) {
  const LocatorRow rows[] = {
      {"profile folder before PATH",
       {{"home/.local/bin/claude", Kind::file}, {"bin1/claude", Kind::file}},
       "@/bin1",
       false,
       "home/.local/bin/claude"},
      {"PATH entries in order", {{"bin1/claude", Kind::file}, {"bin2/claude", Kind::file}}, "@/bin1:@/bin2", false,
       "bin1/claude"},
      {"a folder named claude is skipped",
       {{"bin1/claude", Kind::folder}, {"bin2/claude", Kind::file}},
       "@/bin1:@/bin2",
       false,
       "bin2/claude"},
      {"a folder named claude in the profile is skipped",
       {{"home/.local/bin/claude", Kind::folder}, {"bin1/claude", Kind::file}},
       "@/bin1",
       false,
       "bin1/claude"},
      {"empty entry is the current folder", {{"cwd/claude", Kind::file}}, "@/bin1::@/bin2", false, "cwd/claude"},
      {"trailing empty entry", {{"cwd/claude", Kind::file}}, "@/bin1:", false, "cwd/claude"},
      {"link to a file counts", {{"bin1/claude", Kind::link_to_file}}, "@/bin1", false, "bin1/claude"},
      {"broken link is skipped",
       {{"bin1/claude", Kind::broken_link}, {"bin2/claude", Kind::file}},
       "@/bin1:@/bin2",
       false,
       "bin2/claude"},
      {"unset HOME looks relative to the current folder",
       {{"cwd/.local/bin/claude", Kind::file}},
       "@/bin1",
       true,
       "cwd/.local/bin/claude"},
      {"a file without the execute permission is skipped",
       {{"home/.local/bin/claude", Kind::not_executable}, {"bin1/claude", Kind::not_executable},
        {"bin2/claude", Kind::file}},
       "@/bin1:@/bin2",
       false,
       "bin2/claude"},
      {"PATH before the CLI's own installations",
       {{"home/.local/share/claude/versions/2.0.1", Kind::file}, {"bin1/claude", Kind::file}},
       "@/bin1",
       false,
       "bin1/claude"},
      {"the native installation when PATH has none",
       {{"home/.local/share/claude/versions/2.0.1", Kind::file}},
       "@/bin1",
       false,
       "home/.local/share/claude/versions/2.0.1"},
      {"the local installation when PATH has none",
       {{"home/.claude/local/claude", Kind::file}},
       "@/bin1",
       false,
       "home/.claude/local/claude"},
      {"an installation without the execute permission is skipped",
       {{"home/.local/share/claude/versions/2.0.1", Kind::not_executable}},
       "@/bin1",
       false,
       std::nullopt},
      {"nothing anywhere", {{"bin1/other", Kind::file}}, "@/bin1:@/missing", false, std::nullopt},
  };
  for (const auto& row : rows) {
    fs::path t = root / "case";
    // All rows share one folder, so a `claude` left from the row before could be found in place of
    // this row's own.
    fs::remove_all(t);
    fs::create_directories(t / "cwd");
    for (const auto& [rel, kind] : row.entries) {
      fs::path p = t / rel;
      // Only folders that an entry needs are made. In the "empty entry" row neither bin1 nor bin2
      // exists, so that row also has the search step over missing PATH folders.
      fs::create_directories(p.parent_path());
      switch (kind) {
        case Kind::file:
          write_text(p, "#!/bin/sh\n");
          fs::permissions(p, fs::perms::owner_all);
          break;
        case Kind::not_executable: write_text(p, "#!/bin/sh\n"); break;
        case Kind::folder: fs::create_directories(p); break;
        case Kind::link_to_file:
          // The target has another name and lies directly in the case folder, which no row has in
          // PATH, so it can be reached only through the link.
          write_text(t / "real-claude", "#!/bin/sh\n");
          fs::permissions(t / "real-claude", fs::perms::owner_all);
          fs::create_symlink(t / "real-claude", p);
          break;
        case Kind::broken_link: fs::create_symlink(t / "gone", p); break;
      }
    }
    if (row.unset_home) unsetenv("HOME");
    else setenv("HOME", (t / "home").c_str(), 1);
    // Set even when HOME is unset, so the data folder stays inside the case folder in every row.
    setenv("XDG_DATA_HOME", (t / "home/.local/share").c_str(), 1);
    setenv("PATH", with_root(row.path, t).c_str(), 1);
    // Empty PATH entries and the unset HOME row resolve against this folder, hence their expected
    // paths under cwd/.
    fs::current_path(t / "cwd");

    auto found = locate_claude();
    if (row.expected) {
      // An ASSERT, because the next line dereferences the result; a failure here also ends the
      // remaining rows.
      ASSERT_TRUE(found) << row.name;
      // Paths compare by their text: a link must come back as bin1/claude, not as its target, and
      // a hit in the current folder must come back as a full path.
      EXPECT_EQ(*found, t / *row.expected) << row.name;
    } else {
      EXPECT_FALSE(found) << row.name;
    }
  }
}

// The counterpart of the second phase: of the CLI's own installations the
// newest wins, and on equal times the later one (versions come after the
// local launcher).
TEST_F(LocatorTest, NewestInstallationWins) {
  // This folder is never created, so PATH offers nothing and only the CLI's own installations
  // compete.
  setenv("PATH", (root / "empty").c_str(), 1);
  auto make = [&](const fs::path& p, fs::file_time_type when) {
    fs::create_directories(p.parent_path());
    write_text(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
    // Comes last, since writing the content would set the modification time anew.
    fs::last_write_time(p, when);
  };
  // Read once, so that two files given the same age get exactly equal times.
  const auto now = fs::file_time_type::clock::now();
  const fs::path local = home / ".claude/local/claude", versions = root / "xdg-data/claude/versions";
  // Away from the default under HOME, so the versions are found only if XDG_DATA_HOME is followed.
  setenv("XDG_DATA_HOME", (root / "xdg-data").c_str(), 1);
  make(local, now - std::chrono::hours(2));
  make(versions / "2.0.1", now - std::chrono::hours(3));
  make(versions / "2.0.2", now - std::chrono::hours(1));
  // The ages are 2 h for the local one, 3 h for 2.0.1 and 1 h for 2.0.2. With 2.0.2 removed, 2 h
  // beats 3 h and the local one wins; then 2.0.1 is set to 2 h as well and wins the tie.
  EXPECT_EQ(locate_claude(), versions / "2.0.2");
  fs::remove(versions / "2.0.2");
  EXPECT_EQ(locate_claude(), local);
  fs::last_write_time(versions / "2.0.1", now - std::chrono::hours(2));
  EXPECT_EQ(locate_claude(), versions / "2.0.1");
}

// A miss must not be remembered: the second search, in the same process, has to see the new file.
TEST_F(LocatorTest, FoundAgainRightAfterInstalling) {
  EXPECT_FALSE(locate_claude());
  auto installed = install_fake_claude();
  EXPECT_EQ(locate_claude(), installed);
}

TEST_F(LocatorTest, NoClaudeMeansNoProcessAtAll) {
  setenv("PATH", (root / "empty").c_str(), 1);
  // A missing CLI is an answer, not an error: the check succeeds and its value names what is
  // lacking.
  auto code = agent_check(AgentSetup{});
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "claude");
  // The work folder is made, and no capture file was ever created beside it.
  std::vector<std::string> names;
  // The iterator throws if the folder is absent, so this also requires that agent_check made it.
  // The runner puts its capture files here, beside the work folder.
  for (const auto& e : fs::directory_iterator(agent_dir())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"munka"});

  // Both steps need the CLI, so each must fail with the same text.
  for (const char* step : {"belepes", "kapcsolat"}) {
    auto fix = agent_fix(step, AgentSetup{});
    ASSERT_FALSE(fix) << step;
    EXPECT_EQ(fix.error(), "Nincs Claude ezen a gépen.") << step;
  }
}

}  // namespace
