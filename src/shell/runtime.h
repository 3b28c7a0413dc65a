// The shell's event loop and asynchronous runtime, as the rest of the program
// sees it. Everything here may be called from any thread unless noted.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// A command's reply: a JSON value (null for nothing) or an error text. Its
// objects keep their keys in the order the command put them in.
using Reply = std::expected<nlohmann::ordered_json, std::string>;
// Delivers a reply to the page. Must be called exactly once, on the main thread.
using ReplyFn = std::function<void(Reply)>;
// The host's command handler that the bridge calls for granted program commands.
using DispatchFn = std::function<void(const std::string& command, const nlohmann::json& args, ReplyFn reply)>;

// Runs fn on the main thread (GLib main context), soon.
void run_on_main(std::function<void()> fn);
// `fn` as a callback for news that may come on any thread: each call runs
// on the main thread, soon, with its arguments.
template <typename... Args>
std::function<void(Args...)> on_main_thread(std::function<void(Args...)> fn) {
  return [fn = std::move(fn)](Args... args) {
    run_on_main([fn, ... args = std::move(args)]() mutable { fn(std::move(args)...); });
  };
}
// Runs blocking work on a worker thread and hands its result to `reply` on the
// main thread. A worker that throws fails with the exception's description.
void run_blocking(std::function<Reply()> work, ReplyFn reply);
// Sends an event to the page (window event "taruss-host-event"). Main thread only.
void emit_event(std::string_view name, const nlohmann::json& payload);
// Ends the event loop; run_host then runs the exit clean-up and returns `status`.
void request_exit(int status);
// Ends the process after the exit clean-up and starts the executable again
// with the same command-line arguments. Does not return.
[[noreturn]] void restart_process();
