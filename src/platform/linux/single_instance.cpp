#include "platform/single_instance.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/errors.h"
#include "platform/posix/unique_fd.h"

namespace taruss {

namespace {

// A hand-over message is a short JSON text; anything longer is not ours.
constexpr std::size_t max_message = 64 * 1024;

struct Listener {
  UniqueFd fd;
  std::string path;
  guint source = 0;
  SecondStartFn on_second_start;
};
Listener listener;

std::unexpected<std::string> os_failure() { return std::unexpected(os_error_text(errno)); }

// A folder only this user can enter: $XDG_RUNTIME_DIR, else one of ours in
// /tmp, checked so that another user cannot plant a socket for us.
std::expected<std::string, std::string> runtime_dir(const std::string& key) {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return std::string(v);
  std::string dir = "/tmp/" + key + "-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure();
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return os_failure();
  if (!S_ISDIR(st.st_mode) || st.st_uid != getuid() || (st.st_mode & 077) != 0)
    return std::unexpected(os_error_text(EACCES));
  return dir;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == getuid();
}

bool write_all(int fd, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes its side, up to max_message bytes.
std::optional<std::string> read_message(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > max_message) return std::nullopt;
  }
}

void serve_one(int listen_fd) {
  UniqueFd conn(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
  if (!conn || !peer_is_us(conn.get())) return;
  // The second process writes at once; a stalled peer must not hold the window up long.
  timeval timeout{.tv_sec = 2, .tv_usec = 0};
  setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  auto text = read_message(conn.get());
  if (!text) return;
  auto message = nlohmann::json::parse(*text, nullptr, false);
  if (!message.is_object() || !message["argv"].is_array() || !message["cwd"].is_string()) return;
  std::vector<std::string> argv;
  for (const auto& a : message["argv"])
    if (a.is_string()) argv.push_back(a.get<std::string>());
  write_all(conn.get(), "ok\n");
  conn.reset();
  if (listener.on_second_start) listener.on_second_start(std::move(argv), message["cwd"].get<std::string>());
}

gboolean on_incoming(gint fd, GIOCondition, gpointer) {
  serve_one(fd);
  return G_SOURCE_CONTINUE;
}

std::expected<InstanceRole, std::string> hand_over(int fd, const std::vector<std::string>& argv) {
  if (!peer_is_us(fd)) return std::unexpected(os_error_text(EACCES));
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  nlohmann::json message = {{"argv", argv}, {"cwd", ec ? std::string() : cwd.string()}};
  if (!write_all(fd, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))) return os_failure();
  shutdown(fd, SHUT_WR);
  // Wait for the running instance's answer so that its window is back before
  // this process ends; its answer's content does not matter.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (poll(&p, 1, 5000) > 0) {
    char buf[8];
    [[maybe_unused]] ssize_t n = ::read(fd, buf, sizeof buf);
  }
  return InstanceRole::handed_over;
}

}  // namespace

std::expected<InstanceRole, std::string> claim_single_instance(const std::string& key,
                                                               const std::vector<std::string>& argv,
                                                               SecondStartFn on_second_start) {
  auto dir = runtime_dir(key);
  if (!dir) return std::unexpected(dir.error());
  std::string path = *dir + "/" + key + ".sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(os_error_text(ENAMETOOLONG));
  path.copy(addr.sun_path, path.size());

  // Two first starts at once: the lock makes one of them bind and the other
  // find it listening.
  std::string lock_path = *dir + "/" + key + ".lock";
  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return os_failure();
  while (flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) return os_failure();

  UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) return os_failure();
  if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return hand_over(sock.get(), argv);
  if (errno != ECONNREFUSED && errno != ENOENT) return os_failure();

  // Nobody listens: whatever lies at the path is left over from an ended instance.
  unlink(path.c_str());
  sock = UniqueFd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return os_failure();
  if (bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return os_failure();
  chmod(path.c_str(), 0600);
  if (listen(sock.get(), 8) != 0) return os_failure();

  listener.path = path;
  listener.on_second_start = std::move(on_second_start);
  listener.source = g_unix_fd_add(sock.get(), G_IO_IN, on_incoming, nullptr);
  listener.fd = std::move(sock);
  return InstanceRole::primary;
}

void release_single_instance() {
  if (!listener.fd) return;
  if (listener.source) g_source_remove(listener.source);
  listener.source = 0;
  listener.fd.reset();
  unlink(listener.path.c_str());
}

}  // namespace taruss
