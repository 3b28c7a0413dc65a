#include "platform/agent_os.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace taruss {

namespace fs = std::filesystem;

AgentSearch agent_search() {
  AgentSearch s;
  s.program = "claude";
  const char* home = std::getenv("HOME");
  fs::path profile = home ? home : "";
  s.folders.push_back(profile / ".local" / "bin");
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    for (;;) {
      auto colon = rest.find(':');
      s.folders.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The CLI's own installers: the native one keeps each version as one file
  // under the data folder's claude/versions, the older local one a launcher
  // in ~/.claude/local.
  s.installations.push_back(profile / ".claude" / "local" / "claude");
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path data_home = data && *data == '/' ? fs::path(data) : profile / ".local" / "share";
  std::error_code ec;
  for (fs::directory_iterator it(data_home / "claude" / "versions", ec), end; !ec && it != end; it.increment(ec))
    s.installations.push_back(it->path());
  return s;
}

bool is_executable_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string system_tool_path(std::string_view name) {
  // Debian's bsdtar is the libarchive tar that unpacks ZIP archives; GNU tar does not.
  if (name == "tar") return "/usr/bin/bsdtar";
  return "/usr/bin/" + std::string(name);
}

ProcessCommand agent_install_command(const std::string& script_url) {
  // The whole script is fetched before bash sees any of it, so a failed or cut
  // download ends the step with curl's error instead of running half a script.
  // https only, redirects included: a script that runs as the user comes over nothing else.
  return ProcessCommand{
      .program = "/bin/sh",
      .args = {"-c",
               "set -e; script=$(\"$1\" -fsSL --proto =https --proto-redir =https \"$2\"); printf '%s\\n' "
               "\"$script\" | /bin/bash",
               "sh", system_tool_path("curl"), script_url},
      .unset_env = {},
      .set_env = {},
  };
}

std::string permission_rule_path(const fs::path& path) { return path.string(); }

}  // namespace taruss
