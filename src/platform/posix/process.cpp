#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/errors.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A started child that has not been reaped yet; an early return kills and
// reaps it so that no zombie or stray assistant is left behind.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) kill_and_reap();
  }
  pid_t pid() const { return pid_; }
  void reaped() { pid_ = -1; }
  // Only the direct child: a whole-group kill could also close a browser
  // window that a sign-in step opened.
  void kill_and_reap() {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_;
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
  for (char** e = environ; e && *e; ++e)
    if (!removed(*e)) env.emplace_back(*e);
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
std::expected<bool, std::string> wait_with_limit(Child& child, std::chrono::steady_clock::time_point start,
                                                 std::chrono::nanoseconds limit, const std::atomic<bool>& cancel) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(child.pid(), &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int err = errno;
      child.kill_and_reap();
      return std::unexpected(os_error_text(err));
    }
    if (r == child.pid()) {
      child.reaped();
      return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (std::chrono::steady_clock::now() - start > limit || cancel.load()) {
      child.kill_and_reap();
      return false;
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

  auto start = std::chrono::steady_clock::now();
  auto pid = spawn_hidden(command, work_dir, out.get());
  out.reset();
  std::expected<bool, std::string> finished = std::unexpected(std::string());
  if (pid) {
    Child child(*pid);
    finished = wait_with_limit(child, start, limit, cancel);
  } else {
    finished = std::unexpected(pid.error());
  }

  std::string output = utf8_lossy(read_capture_tail(capture));
  ::unlink(capture.c_str());
  if (!finished) return std::unexpected(finished.error());
  return CommandOutcome{*finished, std::move(output)};
}
