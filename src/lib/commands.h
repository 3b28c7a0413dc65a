// The page's command table and its dispatcher: strict decoding of each
// argument by its key, then the command's body.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/backend.h"
#include "shell/runtime.h"
#include "shell/window.h"

namespace taruss {

// What the commands act on; the program passes the shell's own, tests fakes.
struct CommandEnv {
  const WindowOps& window;
  std::function<void()> restart;  // does not return in the program
  // The tray entry's state: running, company, elapsed seconds.
  std::function<void(bool, const std::string&, long long)> show_tray = {};
  // The user's idle time in milliseconds; blocking, runs on a worker.
  std::function<std::expected<std::uint64_t, std::string>()> idle_ms = {};
  // Desktop notifications: show (tag, text, actions) and withdraw (tag).
  std::function<void(const std::string&, const std::string&, const std::vector<NotificationAction>&)>
      show_notification = {};
  std::function<void(const std::string&)> withdraw_notification = {};
};

// A call whose arguments have been decoded: the command's body, bound to
// them. It answers through `reply` once, on the main thread (restart_app never does).
using BoundCommand = std::function<void(const CommandEnv& env, ReplyFn reply)>;
using CommandCall = std::expected<BoundCommand, std::string>;
// Reads the arguments of a call of `command` strictly, by key; a missing or
// wrongly typed one is the shell's argument error, naming the key and the command.
using CommandHandler = CommandCall (*)(std::string_view command, const nlohmann::json& args);

struct HostCommand {
  std::string_view name;
  CommandHandler handler;
};

// The command table, in one place (commands.cpp).
std::span<const HostCommand> host_commands();
// The table's row for `name`, or null for a name outside it.
const HostCommand* find_host_command(std::string_view name);

// Runs `command` with `args` and answers through `reply` (once, on the main
// thread). A missing or wrongly typed argument, or a name outside the table,
// is rejected before any body runs.
void dispatch_command(const CommandEnv& env, const std::string& command, const nlohmann::json& args, ReplyFn reply);

}  // namespace taruss
