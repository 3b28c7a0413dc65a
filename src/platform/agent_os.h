// What the assistant runner needs to know of the OS: where the assistant CLI
// may lie, the system's own tools, the CLI's install command and how its
// permission rules write a path. The search order itself is the runner's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace taruss {

struct AgentSearch {
  // Phase 1, first match wins: each folder joined with `program`. An empty
  // folder stands for the current one.
  std::string program;
  std::vector<std::filesystem::path> folders;
  // Phase-1 candidates whose path holds this text are skipped (empty: none).
  std::string skipped_marker;
  // Phase 2, when phase 1 finds nothing: the CLI's own installations, the
  // newest (by modification time, the later one on a tie) wins.
  std::vector<std::filesystem::path> installations;
};

// Read from the environment and the file system anew on every call: the
// profile's .local/bin folder, then each PATH entry as this OS splits PATH;
// and the CLI's own per-user install places.
AgentSearch agent_search();
// A candidate the runner may start: a file after following links (and on
// Linux one this user may execute).
bool is_executable_file(const std::filesystem::path& path);
// Absolute path of a system tool ("curl", "tar"); never a PATH search.
std::string system_tool_path(std::string_view name);
// The vendor's install script fetched from `script_url` and run, stopping at
// its first error.
ProcessCommand agent_install_command(const std::string& script_url);
// `path` as the assistant's Read(...) rules write it, without the rule's own
// leading "/": on Windows slashes, and "C:" as "/c".
std::string permission_rule_path(const std::filesystem::path& path);

}  // namespace taruss
