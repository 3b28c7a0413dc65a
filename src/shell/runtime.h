// The shell's calls and replies, and blocking work off the main thread. The
// event loop's own functions (run_on_main, emit_event, request_exit,
// restart_process) are each backend's: shell/backend.h.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace taruss {

// A command's reply: a JSON value (null for nothing) or an error text. Its
// objects keep their keys in the order the command put them in.
using Reply = std::expected<nlohmann::ordered_json, std::string>;
// Delivers a reply to the page. Must be called exactly once, on the main thread.
using ReplyFn = std::function<void(Reply)>;
// The host's command handler that the bridge calls for granted program commands.
using DispatchFn = std::function<void(const std::string& command, const nlohmann::json& args, ReplyFn reply)>;

// Runs blocking work on a worker thread and hands its result to `reply` on the
// main thread. A worker that throws fails with the exception's description.
// Any thread.
void run_blocking(std::function<Reply()> work, ReplyFn reply);

}  // namespace taruss
