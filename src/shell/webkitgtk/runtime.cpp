#include <glib-unix.h>
#include <glib.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/errors.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"
#include "shell/backend.h"
#include "shell/runtime.h"

namespace taruss {

namespace {

GMainLoop* loop = nullptr;
std::atomic<bool> exit_requested{false};
std::atomic<int> exit_status{0};
std::vector<std::string> command_line;
// Resolved at start-up: once an update has replaced the file, /proc/self/exe
// names the old, deleted program, and a restart must start the new one.
std::string executable;
std::function<void()> cleanup;

// A function on its way to the main thread. GLib's own locks hand it over,
// but they are invisible to ThreadSanitizer; this release/acquire pair says
// the same in C++ terms, so that the hand-over is checked and not reported.
struct Posted {
  explicit Posted(std::function<void()> f) : fn(std::move(f)) { sent.store(true, std::memory_order_release); }
  Posted* received() {
    (void)sent.load(std::memory_order_acquire);
    return this;
  }
  std::function<void()> fn;
  std::atomic<bool> sent{false};
};

gboolean run_posted(gpointer data) {
  static_cast<Posted*>(data)->received()->fn();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<Posted*>(data)->received(); }

void exit_cleanup() {
  if (auto fn = std::exchange(cleanup, nullptr)) fn();
}

// A request to end from outside (log-out, a service manager, Ctrl+C) ends the
// program the same way as closing the window, clean-up included.
gboolean on_end_signal(gpointer) {
  request_exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void run_on_main(std::function<void()> fn) {
  // An idle source on the default context: the main thread runs it at its next
  // turn, also when the caller is the main thread itself, so replies keep order.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new Posted(std::move(fn)), delete_posted);
}

void request_exit(int status) {
  if (exit_requested.exchange(true)) return;
  exit_status = status;
  run_on_main([] {
    if (loop) g_main_loop_quit(loop);
  });
}

void runtime_window_gone() { request_exit(0); }

void runtime_prepare(std::vector<std::string> argv, std::function<void()> exit_cleanup) {
  command_line = std::move(argv);
  std::error_code ec;
  executable = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) executable = "/proc/self/exe";
  cleanup = std::move(exit_cleanup);
}

int runtime_run() {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, on_end_signal, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  if (!exit_requested) g_main_loop_run(loop);
  g_main_loop_unref(loop);
  loop = nullptr;
  exit_cleanup();
  return exit_status;
}

void restart_process() {
  exit_cleanup();
  std::vector<char*> argv;
  for (auto& a : command_line) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A new process rather than exec in place: the web engine's helper processes
  // of this one end with it and are reaped by the system, instead of lingering
  // as zombies under a process that no longer knows them.
  pid_t pid;
  SpawnEnvironment env;  // the user's, without the engine's tuning
  if (int err = posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), env.get()); err != 0) {
    report_startup_failure(os_error_text(err));
    _exit(101);
  }
  _exit(0);
}

void report_startup_failure(std::string_view reason) {
  std::string text = "hiba történt a Taruss időmérő indításakor: " + std::string(reason) + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace taruss
