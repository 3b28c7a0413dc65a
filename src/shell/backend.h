// Every function a web-engine backend defines. The build compiles the
// engine-neutral shell (src/shell/*.cpp) and exactly one backend folder
// (src/shell/webkitgtk/ or src/shell/webview2/), which defines each function
// here once; nothing else of a backend is seen outside its folder. "Main
// thread" is the thread that runs the event loop; errors are the texts the
// page or the start-up failure shows unchanged.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime.h"
#include "shell/updater_steps.h"
#include "shell/window.h"

namespace taruss {

// ---- Start-up and the event loop ------------------------------------------

struct ShellConfig {
  std::vector<std::string> argv;       // the command line, kept for a restart
  DispatchFn dispatch;                 // the program's command handler
  std::function<void()> startup_hook;  // runs once the loop runs and the window exists
  std::function<void()> exit_cleanup;  // the host's part of the exit clean-up
  bool automation = false;             // testing builds: started by WebKitWebDriver
  std::string service_url;             // the service the page will call first, or empty
};

// Opens the display or loads the web engine. Main thread, before anything
// else of the shell. Fails with the toolkit's or the system's text; the
// caller reports it as a start-up failure.
std::expected<void, std::string> shell_init(int& argc, char**& argv);
// Builds the window `main` with the embedded page and runs the event loop
// until the program ends; returns the exit status. Main thread. A window or
// view that cannot be made is a start-up failure: reported, status 101.
int shell_run(ShellConfig config);

// The parts of the loop that shell_run is made of. Main thread.
// Remembers the command line for a restart and the clean-up to run before
// the process ends or starts anew.
void runtime_prepare(std::vector<std::string> argv, std::function<void()> exit_cleanup);
// Runs the main loop until request_exit, then the exit clean-up; returns the status.
int runtime_run();
// Ends the loop with status 0 unless an exit has been asked for already (a
// status given to request_exit wins over the window going away with it).
void runtime_window_gone();
// Writes "hiba történt a Taruss időmérő indításakor: <reason>" on the standard
// error stream, the program's only diagnostic (on Windows also in a message
// box); the caller ends with status 101. Any thread; cannot fail.
void report_startup_failure(std::string_view reason);

// ---- The runtime the rest of the program sees -----------------------------

// Runs fn on the main thread at the loop's next turn, also when called from
// the main thread, so replies keep their order. Any thread.
void run_on_main(std::function<void()> fn);
// `fn` as a callback for news that may come on any thread: each call runs
// on the main thread, soon, with its arguments.
template <typename... Args>
std::function<void(Args...)> on_main_thread(std::function<void(Args...)> fn) {
  return [fn = std::move(fn)](Args... args) {
    run_on_main([fn, ... args = std::move(args)]() mutable { fn(std::move(args)...); });
  };
}
// Sends an event to the page (window event "taruss-host-event"); dropped when
// the view shows no page of the program's own origin. Main thread only.
void emit_event(std::string_view name, const nlohmann::json& payload);
// Ends the event loop; run_host then runs the exit clean-up and returns
// `status`. The first request's status wins. Any thread.
void request_exit(int status);
// Ends the process after the exit clean-up and starts the executable again
// with the same command-line arguments. Does not return; when the new process
// cannot be started, reports a start-up failure and ends with status 101.
// Main thread.
[[noreturn]] void restart_process();

// ---- The window -------------------------------------------------------------

// The shell's windows, as the host's commands use them. Main thread only;
// each operation fails with "window not found: <label>" when there is none.
const WindowOps& shell_window_ops();

// ---- The tray entry ---------------------------------------------------------
// A status-notifier item (on Windows the notification-area icon) that shows
// whether a measurement runs, with a menu that acts through the page.

// Puts the item up. Its menu: the running company and clock and "Leállítás"
// while a measurement runs (the page hears "tray.stop"), "Megnyitás" (the
// page hears "tray.open") and "Kilépés" (the window closes as by its close
// button). Where no tray host runs nothing is shown, and that is no failure.
// Main thread only.
void tray_install();
// What the item shows from now on: whether a measurement runs, its company,
// and its elapsed seconds at this moment (the item's clock runs on from there).
// Main thread only; cannot fail.
void tray_show(bool running, const std::string& company, long long elapsed_seconds);

// ---- Desktop notifications --------------------------------------------------
// A short text from the program with the page's choices on it. Each is known
// by the page's tag; showing a tag again replaces its notification. A choice
// comes back to the page as the event "notification.action" with {tag,
// action}; the action "default" is a click on the notification itself.

struct NotificationAction {
  std::string id;     // what the page hears back
  std::string label;  // what the button says
};

// Shows (or replaces) the notification `tag`. Where no notification service
// answers nothing is shown, and that is no failure. Main thread only.
void notification_show(const std::string& tag, const std::string& text, const std::vector<NotificationAction>& actions);
// Takes the notification `tag` away, if it is shown. Main thread only.
void notification_withdraw(const std::string& tag);

// ---- The update facility's network and installer ----------------------------
// The engine-neutral steps (shell/updater_steps.h) call these on a worker
// thread of run_blocking.

// One GET over https only (redirects too, at most five), with an Accept
// header, a size limit and a time limit. Blocking, worker thread. Errors are
// the network library's texts, or update_too_large / update_too_slow.
std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress);
// The flags of our installer for a passive update installation that waits
// for this process to end before it replaces the program. Any thread.
std::vector<std::string> installer_update_flags();
// Writes `package` into a fresh folder that only this user can read and
// starts exactly that file with `flags`, in its own session, without a shell.
// Blocking, worker thread. Errors are the operating system's texts.
std::expected<StartedInstaller, std::string> start_installer(std::string_view package,
                                                             const std::vector<std::string>& flags);

}  // namespace taruss
