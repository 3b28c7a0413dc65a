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
#include "platform/unique_fd.h"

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

std::vector<std::string> child_environment(const ProcessCommand& command) {
  std::vector<std::string> env;
  auto removed = [&](std::string_view entry) {
    auto name = entry.substr(0, entry.find('='));
    for (const auto& u : command.unset_env)
      if (name == u) return true;
    for (const auto& [k, v] : command.set_env)
      if (name == k) return true;
    return false;
  };
  for (auto& entry : start_environment())
    if (!removed(entry)) env.push_back(std::move(entry));
  for (const auto& [k, v] : command.set_env) env.push_back(k + "=" + v);
  return env;
}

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
  auto env = child_environment(command);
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

// The last capture_read_limit bytes of the file; empty when it cannot be read.
std::string read_capture_tail(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return {};
  off_t from = st.st_size > static_cast<off_t>(capture_read_limit) ? st.st_size - static_cast<off_t>(capture_read_limit) : 0;
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::pread(fd.get(), buf, sizeof buf, from);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0 || data.size() >= capture_read_limit) break;
    data.append(buf, static_cast<std::size_t>(n));
    from += n;
  }
  if (data.size() > capture_read_limit) data.erase(0, data.size() - capture_read_limit);
  // A cut through the middle of a character is ours, not the child's fault.
  if (st.st_size > static_cast<off_t>(capture_read_limit)) {
    std::size_t skip = 0;
    while (skip < 3 && skip < data.size() && (static_cast<unsigned char>(data[skip]) & 0xC0) == 0x80) ++skip;
    data.erase(0, skip);
  }
  return data;
}

}  // namespace

std::string utf8_lossy(std::string_view in) {
  static constexpr char replacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto b = static_cast<unsigned char>(in[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < len && i + k < in.size(); ++k) {
      auto c = static_cast<unsigned char>(in[i + k]);
      bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) break;
    }
    if (k == len) out.append(in.substr(i, len));
    else out += replacement;
    i += k;
  }
  return out;
}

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
  auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  if (since_epoch < 0) since_epoch = 0;
  auto capture = work_dir.parent_path() / ("kimenet-" + std::to_string(since_epoch) + ".txt");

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
