#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/posix/spawn.h"
#include "platform/process_common.h"
#include "platform/posix/unique_fd.h"

namespace taruss {

namespace {

using namespace std::chrono_literals;

constexpr auto exit_grace = 2s;

// A child that run_captured waits for. Its process id is also its process
// group's (it leads a session of its own), and whatever it starts stays in
// that group unless it leaves on purpose. Reaping happens only under
// running_mutex, so nobody signals a group whose id may have been given out again.
struct RunningChild {
  pid_t pid = -1;
  std::filesystem::path capture;
  bool reaped = false;
  int status = 0;
};

std::mutex running_mutex;
std::list<RunningChild*> running;  // guarded by running_mutex
bool ending = false;               // guarded by running_mutex: the program is ending

// Reaps the child if it has ended; true once it is reaped. running_mutex held.
bool reap_if_ended(RunningChild& c, int& wait_error) {
  while (!c.reaped) {
    pid_t r = ::waitpid(c.pid, &c.status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) wait_error = errno;
    if (r != 0) c.reaped = true;  // ended, or no longer ours to wait for
    break;
  }
  return c.reaped;
}

// Kills the child and everything in its process group, then reaps it.
// running_mutex held.
void kill_group(RunningChild& c) {
  // Also after the leader has gone: what it left in its group may still run,
  // and the group id stays taken while anything is in it.
  ::kill(-c.pid, SIGKILL);
  if (c.reaped) return;
  while (::waitpid(c.pid, &c.status, 0) < 0 && errno == EINTR) {
  }
  c.reaped = true;
}

// A started child on the list of running children for its lifetime; an early
// return kills and reaps it so that no zombie or stray assistant is left.
class TrackedChild {
 public:
  TrackedChild(pid_t pid, std::filesystem::path capture) {
    child_.pid = pid;
    child_.capture = std::move(capture);
    running.push_back(&child_);  // the caller holds running_mutex
  }
  TrackedChild(const TrackedChild&) = delete;
  TrackedChild& operator=(const TrackedChild&) = delete;
  ~TrackedChild() {
    std::lock_guard lock(running_mutex);
    if (!child_.reaped) kill_group(child_);
    running.remove(&child_);
  }
  RunningChild& get() { return child_; }

 private:
  RunningChild child_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

std::expected<pid_t, std::string> spawn_hidden(const ProcessCommand& command,
                                               const std::filesystem::path& work_dir, int capture_fd) {
  SpawnSetup s;
  // Both streams get the same open file description, so they share one file
  // position and interleave in write order. The dups come first in case the
  // capture file itself landed on descriptor 0.
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, capture_fd, STDOUT_FILENO)) return std::unexpected(os_error_text(rc));
  if (int rc = posix_spawn_file_actions_adddup2(&s.actions, capture_fd, STDERR_FILENO)) return std::unexpected(os_error_text(rc));
  if (int rc = posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0))
    return std::unexpected(os_error_text(rc));
  if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, work_dir.c_str())) return std::unexpected(os_error_text(rc));
  // The window's sockets and files are none of the child's business.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, STDERR_FILENO + 1))
    return std::unexpected(os_error_text(rc));

  set_detached_defaults(s.attr);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto env = child_environment(command, false);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, command.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data()))
    return std::unexpected(os_error_text(rc));
  return pid;
}

// Waits for the child, polling every 200 ms; true when it exited by itself
// with code 0.
std::expected<bool, std::string> wait_with_limit(RunningChild& child, std::chrono::steady_clock::time_point start,
                                                 std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
  for (;;) {
    {
      std::lock_guard lock(running_mutex);
      int wait_error = 0;
      if (reap_if_ended(child, wait_error)) {
        if (wait_error) return std::unexpected(os_error_text(wait_error));
        return WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
      }
      if (std::chrono::steady_clock::now() - start > limit || cancel.load()) {
        kill_group(child);
        return false;
      }
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

SpawnEnvironment::SpawnEnvironment() : entries_(start_environment()) {
  for (auto& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

void set_detached_defaults(posix_spawnattr_t& attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

std::expected<CommandOutcome, std::string> run_captured(const ProcessCommand& command,
                                                        const std::filesystem::path& work_dir,
                                                        std::chrono::nanoseconds limit,
                                                        const std::atomic<bool>& cancel) {
  auto capture = capture_file_path(work_dir);

  UniqueFd out(::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return std::unexpected(os_error_text(errno));

  std::expected<bool, std::string> finished = std::unexpected(std::string());
  std::optional<TrackedChild> child;
  auto start = std::chrono::steady_clock::now();
  {
    // Started and listed in one step, so the exit clean-up never misses a child.
    std::lock_guard lock(running_mutex);
    std::expected<pid_t, std::string> pid = std::unexpected(os_error_text(ECANCELED));
    if (!ending) pid = spawn_hidden(command, work_dir, out.get());
    if (pid) child.emplace(*pid, capture);
    else finished = std::unexpected(pid.error());
  }
  out.reset();
  if (child) finished = wait_with_limit(child->get(), start, limit, cancel);
  child.reset();

  std::string output = utf8_lossy(read_capture_tail(capture));
  ::unlink(capture.c_str());
  if (!finished) return std::unexpected(finished.error());
  return CommandOutcome{*finished, std::move(output)};
}

void end_running_children() {
  std::lock_guard lock(running_mutex);
  ending = true;
  // TERM first, so that the assistant can end its work in order; whatever
  // of a group is still there after the grace is killed.
  for (RunningChild* c : running) ::kill(-c->pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + exit_grace;
  std::vector<RunningChild*> left(running.begin(), running.end());
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    // A group is over once its leader is reaped and nothing else is in it.
    std::erase_if(left, [](RunningChild* c) {
      int ignored = 0;
      return reap_if_ended(*c, ignored) && ::kill(-c->pid, 0) != 0;
    });
  }
  for (RunningChild* c : left) kill_group(*c);
  for (RunningChild* c : running) ::unlink(c->capture.c_str());
}

}  // namespace taruss
