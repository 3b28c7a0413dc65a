// The assistant runner's pieces below the three commands of agent.h: the
// folders, the locator, the command lines, the server-list reading and the
// plug-in bundle. The commands call these with the built-in deployment values;
// tests call them with their own.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "manifest/config.h"
#include "platform/agent_os.h"
#include "platform/process.h"

namespace taruss {

// Deployment values and the run's time limit, fixed at build time.
struct AgentSetup {
  std::string mcp_url = TARUSS_CFG_AGENT_MCP_URL;
  std::string connector_label = TARUSS_CFG_CONNECTOR_LABEL;
  std::string install_script_url = TARUSS_CFG_INSTALL_SCRIPT_URL;
  std::string plugin_bundle_url = TARUSS_CFG_PLUGIN_BUNDLE_URL;
  std::chrono::nanoseconds run_limit = std::chrono::hours(4);
};

inline constexpr std::string_view no_claude_text = "Nincs Claude ezen a gépen.";
inline constexpr std::string_view own_mcp_server = "taruss-iroda";
inline constexpr std::string_view own_tool_prefix = "mcp__taruss-iroda";

// W: local data folder + mi-kollegak + munka, created with its parents.
std::expected<std::filesystem::path, std::string> agent_work_dir();
// Absolute path of the assistant CLI: phase 1, the first executable file in
// the profile's .local/bin, then in each PATH entry (an empty entry is the
// current folder; on Windows a path holding "WindowsApps" is skipped); else
// phase 2, the newest of the CLI's own installations (the later one on equal
// times). Looked up anew on every call.
std::optional<std::filesystem::path> locate_claude();
// `claude` with `args`, without the host's ANTHROPIC_API_KEY and
// ANTHROPIC_AUTH_TOKEN; "Nincs Claude ezen a gépen." when none is found.
std::expected<ProcessCommand, std::string> claude_command(std::vector<std::string> args);
// Trimmed of Unicode white space, then the last n characters (scalar values).
std::string tail_chars(std::string_view text, std::size_t n);

// Tool-name prefixes of the connected servers at mcp_url in `claude mcp list` output.
std::vector<std::string> mcp_prefixes_from_list(std::string_view output, std::string_view mcp_url,
                                                std::string_view connector_label);
// Whether `claude auth status` output says signed in: "loggedIn":true once
// spaces are removed.
bool signed_in_from_status(std::string_view output);
// Runs `claude mcp list`; any failure gives an empty list.
std::vector<std::string> connected_mcp_prefixes(const std::filesystem::path& work_dir, const AgentSetup& setup);

std::expected<std::string, std::string> agent_check(const AgentSetup& setup);
std::expected<void, std::string> agent_fix(const std::string& step, const AgentSetup& setup);

// A folder holding .claude-plugin/plugin.json as a file.
bool plugin_bundle_valid(const std::filesystem::path& folder);
// Makes sure W's sibling `bovitmeny` is a valid bundle at most six hours old;
// returns its path.
std::expected<std::filesystem::path, std::string> refresh_plugin_bundle(const std::filesystem::path& work_dir,
                                                                        const AgentSetup& setup);

// The tool permissions of a run: the own server alone when it is connected,
// else every connected server at the endpoint; the rest are blocked whole.
struct ToolPermissions {
  std::string allowed;
  std::string blocked;
};
ToolPermissions run_tool_permissions(const std::filesystem::path& bundle, const std::vector<std::string>& prefixes);

std::expected<AgentRunResult, std::string> agent_run(const AgentSetup& setup);

}  // namespace taruss
