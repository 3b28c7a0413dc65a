#include "platform/agent_os.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/windows/wide.h"

namespace taruss {

namespace fs = std::filesystem;

namespace {

// PATH as Windows reads it: entries end at ";" except inside double quotes,
// and the quotes themselves are dropped.
std::vector<fs::path> split_path(std::wstring_view path) {
  std::vector<fs::path> entries;
  std::wstring entry;
  bool quoted = false;
  for (wchar_t c : path) {
    if (c == L'"') {
      quoted = !quoted;
    } else if (c == L';' && !quoted) {
      entries.emplace_back(entry);
      entry.clear();
    } else {
      entry += c;
    }
  }
  entries.emplace_back(entry);
  return entries;
}

std::vector<fs::path> listing(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

}  // namespace

AgentSearch agent_search() {
  AgentSearch s;
  s.program = "claude.exe";
  s.skipped_marker = "WindowsApps";
  s.folders.push_back(fs::path(env_wide(L"USERPROFILE").value_or(L"")) / L".local" / L"bin");
  if (auto path = env_wide(L"PATH"))
    for (auto& entry : split_path(*path)) s.folders.push_back(std::move(entry));

  // The desktop application's own copies: its roaming folder, then the
  // roaming folder of each of its Store packages, in listing order.
  std::vector<fs::path> roots;
  if (auto appdata = env_wide(L"APPDATA")) roots.push_back(fs::path(*appdata) / L"Claude" / L"claude-code");
  if (auto local = env_wide(L"LOCALAPPDATA")) {
    for (const auto& package : listing(fs::path(*local) / L"Packages"))
      if (package.filename().wstring().starts_with(L"Claude"))
        roots.push_back(package / L"LocalCache" / L"Roaming" / L"Claude" / L"claude-code");
  }
  for (const auto& root : roots) {
    for (const auto& e : listing(root)) {
      s.installations.push_back(e / L"claude.exe");
      for (const auto& inner : listing(e)) s.installations.push_back(inner / L"claude.exe");
    }
  }
  return s;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

namespace {

fs::path system32() { return fs::path(env_wide(L"SystemRoot").value_or(L"C:\\Windows")) / L"System32"; }

}  // namespace

std::string system_tool_path(std::string_view name) {
  return narrow((system32() / (widen(name) + L".exe")).wstring());
}

ProcessCommand agent_install_command(const std::string& script_url) {
  // By its full path, as the other system tools: the system's search would
  // take a copy beside the program or in the current folder first.
  return ProcessCommand{
      .program = narrow((system32() / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe").wstring()),
      .args = {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command",
               "$ErrorActionPreference='Stop'; irm " + script_url + " | iex"},
      .unset_env = {},
      .set_env = {},
  };
}

std::string permission_rule_path(const fs::path& path) {
  std::string text = narrow(path.wstring());
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.size() >= 2 && text[1] == ':')
    text = "/" + std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])))) + text.substr(2);
  return text;
}

}  // namespace taruss
