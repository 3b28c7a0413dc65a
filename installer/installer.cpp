// The self-contained Linux installer: installs the program that is packed
// behind it into the user's own folders (~/.local/bin; the launcher entry, the
// AppStream metainfo and the icons under the data folder, ~/.local/share).
// --remove takes all of that away again. --passive asks nothing; --update
// waits for the old program (--wait-pid) to end, replaces it atomically and
// starts the new version. --remove-own-folder
// says that this file sits in a private folder made just for it (the update
// facility's download), which goes once the installation succeeded.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "payload.h"
#include "share_files.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace taruss {

namespace fs = std::filesystem;

namespace {

constexpr const char* program_name = "taruss-idomero";
// An old program that does not end by then is replaced anyway: the rename is
// safe under a running program, and it is better updated than stuck.
constexpr auto wait_limit = std::chrono::seconds(60);

struct Options {
  bool passive = false;
  bool update = false;
  bool remove_own_folder = false;
  bool remove = false;
  std::optional<pid_t> wait_pid;
};

[[noreturn]] void fail(const std::string& what) {
  std::cerr << "A telepítés nem sikerült: " << what << "\n";
  std::exit(1);
}

std::string os_text(int err) { return std::strerror(err); }

std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--passive") {
      o.passive = true;
    } else if (a == "--update") {
      o.update = true;
    } else if (a == "--remove") {
      o.remove = true;
    } else if (a == "--remove-own-folder") {
      o.remove_own_folder = true;
    } else if (a == "--wait-pid" && i + 1 < argc) {
      std::string_view v = argv[++i];
      pid_t pid = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), pid);
      if (ec != std::errc() || end != v.data() + v.size() || pid <= 0) return std::nullopt;
      o.wait_pid = pid;
    } else {
      return std::nullopt;
    }
  }
  return o;
}

fs::path home_folder() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  fail("nem található a saját mappa (HOME).");
}

fs::path data_home(const fs::path& home) {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d && *d == '/') return d;
  return home / ".local" / "share";
}

// Ends when the process is gone or only a zombie is left of it.
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

void wait_for_exit(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // A pidfd turns readable when the process ends, reaped or not.
  int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pfd >= 0) {
    UniqueFd guard(pfd);
    pollfd p{pfd, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    while (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno == EINTR) {
    }
    return;
  }
  if (errno == ESRCH) return;
  while (process_alive(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

struct Payload {
  UniqueFd self;
  std::uint64_t offset = 0, size = 0;
};

Payload find_payload() {
  Payload p{UniqueFd(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC))};
  if (!p.self) fail(os_text(errno));
  struct stat st {};
  if (::fstat(p.self.get(), &st) != 0) fail(os_text(errno));
  auto total = static_cast<std::uint64_t>(st.st_size);
  unsigned char trailer[payload_trailer_size];
  if (total < sizeof trailer ||
      ::pread(p.self.get(), trailer, sizeof trailer, static_cast<off_t>(total - sizeof trailer)) !=
          static_cast<ssize_t>(sizeof trailer) ||
      std::string_view(reinterpret_cast<char*>(trailer + 8), payload_marker.size()) != payload_marker)
    fail("a telepítő csomag sérült.");
  p.size = get_le64(trailer);
  if (p.size == 0 || p.size >= total - sizeof trailer) fail("a telepítő csomag sérült.");
  p.offset = total - sizeof trailer - p.size;
  return p;
}

void write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) fail(os_text(errno));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Writes a sibling temporary file and renames it over `target`, so that a
// reader sees either the old file or the whole new one.
template <typename Fill>
void replace_file(const fs::path& target, mode_t mode, Fill fill) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) fail(target.parent_path().string() + ": " + ec.message());
  std::string tmp = (target.parent_path() / ("." + target.filename().string() + "-XXXXXX")).string();
  UniqueFd out(::mkostemp(tmp.data(), O_CLOEXEC));
  if (!out) fail(target.parent_path().string() + ": " + os_text(errno));
  fill(out.get());
  if (::fchmod(out.get(), mode) != 0 || ::fsync(out.get()) != 0 || ::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    fail(target.string() + ": " + os_text(err));
  }
  UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

void copy_payload(const Payload& p, int out) {
  std::vector<char> buf(1 << 20);
  std::uint64_t done = 0;
  while (done < p.size) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), p.size - done));
    ssize_t r = ::pread(p.self.get(), buf.data(), want, static_cast<off_t>(p.offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) fail(r < 0 ? os_text(errno) : "a telepítő csomag sérült.");
    write_all(out, buf.data(), static_cast<std::size_t>(r));
    done += static_cast<std::uint64_t>(r);
  }
}

// An Exec key value: the path quoted for the desktop-entry command line, then
// escaped once more as a desktop-entry string.
std::string exec_value(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\') value += '\\';
    if (c == '%') value += '%';
    value += c;
  }
  return value;
}

// The build's launcher entry, its Exec line naming the installed program.
std::string desktop_entry(std::string_view built, const fs::path& program) {
  std::string text;
  for (std::size_t at = 0; at < built.size();) {
    std::size_t end = built.find('\n', at);
    end = end == std::string_view::npos ? built.size() : end + 1;
    std::string_view line = built.substr(at, end - at);
    text += line.starts_with("Exec=") ? "Exec=" + exec_value(program.string()) + "\n" : std::string(line);
    at = end;
  }
  return text;
}

bool is_launcher_entry(const ShareFile& f) { return f.path.starts_with("applications/"); }

void install_share_files(const fs::path& data, const fs::path& program) {
  for (const ShareFile& f : share_files()) {
    std::string text = is_launcher_entry(f) ? desktop_entry(f.data, program) : std::string(f.data);
    replace_file(data / f.path, 0644, [&](int fd) { write_all(fd, text.data(), text.size()); });
  }
}

// The program and every file installed beside it; the folders stay, they
// are the user's (~/.local/bin, the icon theme's).
void remove_installation(const fs::path& data, const fs::path& program) {
  std::error_code ec;
  fs::remove(program, ec);
  if (ec) fail(program.string() + ": " + ec.message());
  for (const ShareFile& f : share_files()) {
    fs::remove(data / f.path, ec);
    if (ec) fail((data / f.path).string() + ": " + ec.message());
  }
}

bool confirmed(const fs::path& target) {
  std::cout << "A Taruss Időmérő " TARUSS_INSTALLER_VERSION " telepítése ide: " << target.string()
            << "\nFolytatod? [i/N] " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return answer == "i" || answer == "I" || answer == "igen";
}

// The new version runs on its own: its own session, no terminal, no output.
void start_detached(const fs::path& program) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd = 0; fd < 3; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd ? O_WRONLY : O_RDONLY, 0);
  posix_spawnattr_t sa;
  posix_spawnattr_init(&sa);
  posix_spawnattr_setflags(&sa, POSIX_SPAWN_SETSID);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid;
  int err = posix_spawn(&pid, path.c_str(), &fa, &sa, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&sa);
  if (err != 0) fail(path + ": " + os_text(err));
}

// This file, the log that our output goes to when it lies beside us, then the
// folder itself if nothing else is left in it. On failure all of it stays, so
// that the log can tell what happened.
void remove_own_folder() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  fs::path folder = self.parent_path();
  fs::path log = fs::read_symlink("/proc/self/fd/1", ec);
  if (!ec && log.parent_path() == folder && fs::is_regular_file(log, ec)) fs::remove(log, ec);
  fs::remove(self, ec);
  fs::remove(folder, ec);
}

}  // namespace

}  // namespace taruss

using namespace taruss;

int main(int argc, char** argv) {
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "Használat: " << argv[0] << " [--passive] [--update] [--wait-pid PID] [--remove-own-folder]\n"
              << "       " << argv[0] << " --remove\n";
    return 2;
  }
  fs::path home = home_folder();
  fs::path target = home / ".local" / "bin" / program_name;
  fs::path data = data_home(home);
  if (options->remove) {
    remove_installation(data, target);
    std::cout << "A Taruss Időmérő eltávolítva: " << target.string() << "\n";
    return 0;
  }
  Payload payload = find_payload();

  // Without a terminal there is nobody to ask.
  if (!options->passive && ::isatty(STDIN_FILENO) && !confirmed(target)) {
    std::cout << "A telepítés megszakítva.\n";
    return 1;
  }
  if (options->wait_pid) wait_for_exit(*options->wait_pid);

  replace_file(target, 0755, [&](int fd) { copy_payload(payload, fd); });
  install_share_files(data, target);
  std::cout << "A Taruss Időmérő " TARUSS_INSTALLER_VERSION " telepítve: " << target.string() << "\n";

  if (options->update) start_detached(target);
  if (options->remove_own_folder) remove_own_folder();
  return 0;
}
