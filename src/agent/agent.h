// The assistant runner's operations, as the command table calls them. Each
// body blocks its (worker) thread; the caller clears cancel_requested first.
#pragma once

#include <atomic>
#include <expected>
#include <string>

namespace taruss {

// Process-wide cancel flag: set by agent_cancel, cleared at the start of
// agent_check, agent_fix and agent_run, read by the process runner's poll loop.
extern std::atomic<bool> cancel_requested;

struct AgentRunResult {
  bool ok = false;
  std::string text;
};

// A readiness code: "" (ready), "claude", "belepes" or "kapcsolat".
std::expected<std::string, std::string> agent_check();
// Runs the setup step named by `step`; the error text may be empty.
std::expected<void, std::string> agent_fix(const std::string& step);
std::expected<AgentRunResult, std::string> agent_run();

}  // namespace taruss
