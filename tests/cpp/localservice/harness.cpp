#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace lstest {
namespace {

// Starts the executable with its output sent to the two files, emptied first, and returns its pid,
// or -1 if it could not start. The caller has to wait for the child.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  std::string exe = TARUSS_LOCAL_SERVICE_EXE;
  argv.push_back(exe.data());
  // posix_spawn wants writable char pointers. The copy is complete before any pointer is taken and
  // lives until the call is over, so the pointers stay valid.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Without a response the Answer keeps its defaults. A body that is not JSON, such as HTML, gives a
// discarded body without throwing, and raw still holds the text.
Answer to_answer(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.raw = r->body;
  a.headers = r->headers;
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

// Where each whole answer in what was received begins and ends.
std::vector<std::pair<std::size_t, std::size_t>> answers_in(const std::string& in) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t at = 0;;) {
    auto end = in.find("\r\n\r\n", at);
    if (end == std::string::npos) break;
    std::size_t length = 0;
    // line points at the CRLF before a header, so the name starts at +2 and the value at +17,
    // after the 15 characters of "Content-Length:". An answer without that header counts as having
    // no body.
    for (auto line = in.find("\r\n", at); line < end; line = in.find("\r\n", line + 2))
      if (strncasecmp(in.c_str() + line + 2, "Content-Length:", 15) == 0)
        length = std::stoul(in.substr(line + 17, end - line - 17));
    if (in.size() < end + 4 + length) break;
    // With "HTTP/1.1 200 OK", "Content-Length: 2" and the body "{}", the blank line is found at
    // 34, so the answer ends at 34 + 4 + 2 = 40 and the next one starts there.
    out.emplace_back(at, end + 4 + length);
    at = end + 4 + length;
  }
  return out;
}

}  // namespace

Output run_tool(const std::vector<std::string>& args, const std::string& dir) {
  std::string out = dir + "/tool.out", err = dir + "/tool.err";
  Output o;
  pid_t pid = spawn(args, out, err);
  if (pid < 0) return o;
  // A command that should end but serves instead (a port it should have
  // refused) is ended after a bound, so the test fails instead of hanging.
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGTERM);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.out = read_text(out);
  o.err = read_text(err);
  return o;
}

Service::Service(const std::vector<std::string>& extra, const std::string& ca) : ca_file(ca) {
  db = dir.path.string() + "/service.db";
  std::vector<std::string> args = {"serve", "--db", db, "--port", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  pid = spawn(args, dir.path.string() + "/serve.out", dir.path.string() + "/serve.err");
  if (pid < 0) {
    ADD_FAILURE() << "the service did not start";
    return;
  }
  // Waits for the ready line; the bound only keeps a broken build from hanging.
  for (int i = 0; i < 1000; ++i) {
    std::string out = read_text(dir.path.string() + "/serve.out");
    auto at = out.find("listening on ");
    // The line counts only once its newline is there; otherwise a half-written port number could
    // be read.
    auto end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      std::string url = out.substr(at + 13, end - at - 13);
      tls = url.starts_with("https://");
      // The last colon is the one before the port, as the scheme has a colon too.
      port = std::stoi(url.substr(url.rfind(':') + 1));
      return;
    }
    int status = 0;
    // A child that has already ended is reaped here. pid then becomes -1 so that stop() does not
    // signal or wait for it again.
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      ADD_FAILURE() << "the service ended: " << read_text(dir.path.string() + "/serve.err");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the service printed no ready line";
}

// Can be called more than once: after the first call pid is -1 and only the files are read again.
// The check on pid matters, because kill with -1 would signal every process it may reach.
Output Service::stop() {
  Output o;
  if (pid > 0) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
  }
  o.out = read_text(dir.path.string() + "/serve.out");
  o.err = read_text(dir.path.string() + "/serve.err");
  return o;
}

// The child has ended before the members, and with them the temporary folder, are destroyed.
Service::~Service() { stop(); }

// Each call makes a new client, so requests share no connection. For TLS the given CA file has to
// be set, or the test certificate would not verify.
std::unique_ptr<httplib::Client> Service::client() const {
  std::string scheme = tls ? "https://" : "http://";
  auto c = std::make_unique<httplib::Client>(scheme + "127.0.0.1:" + std::to_string(port));
  if (tls) c->set_ca_cert_path(ca_file.c_str());
  c->set_read_timeout(60);
  return c;
}

Answer Service::post_raw(const std::string& path, const std::string& body, const std::string& content_type,
                         const httplib::Headers& headers) const {
  return to_answer(client()->Post(path.c_str(), headers, body, content_type.c_str()));
}

// A token goes into both the header and the body; an empty one leaves both out.
Answer Service::call(const std::string& endpoint, const json& body, const std::string& token) const {
  httplib::Headers headers;
  json b = body;
  if (!token.empty()) {
    headers.emplace("Authorization", "Bearer " + token);
    b["token"] = token;
  }
  return post_raw("/app/timer/api/" + endpoint, b.dump(), "application/json", headers);
}

Answer Service::get(const std::string& path) const { return to_answer(client()->Get(path.c_str())); }

// Returns an empty string after recording the failure, so the test goes on without a token.
std::string Service::login(const std::string& email, const std::string& password,
                           const std::string& device_uuid) const {
  Answer a = call("login.php", {{"email", email},
                                {"password", password},
                                {"device_uuid", device_uuid},
                                {"device_name", "Teszt gép"},
                                {"app_version", "0.2.1"},
                                {"company_group", "regular"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  if (a.status != 200 || !a.body.contains("token")) return {};
  return a.body["token"].get<std::string>();
}

Output Service::tool(std::vector<std::string> args) const {
  args.insert(args.begin() + 1, {"--db", db});
  return run_tool(args, dir.path.string());
}

// Sends and receives in one loop on a non-blocking socket, so an answer that comes before the
// whole flood is sent is still seen. It stops after the wanted number of whole answers, when the
// connection ends, or on silence.
RawAnswer Service::raw(const Flood& flood, std::size_t answers) const {
  RawAnswer a;
  a.offered = flood.prefix.size() + flood.repeat.size() * flood.times + flood.suffix.size();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(std::uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)) {
    ADD_FAILURE() << "no connection to the service";
    if (fd >= 0) ::close(fd);
    return a;
  }
  // The piece being sent: 0 prefix, 1 .. times the repeats, times + 1 the suffix.
  std::size_t piece = 0, offset = 0;
  auto current = [&]() -> const std::string& {
    return piece == 0 ? flood.prefix : piece <= flood.times ? flood.repeat : flood.suffix;
  };
  bool sending = true;
  std::string in;
  // Bounded in time: 60 s of silence ends it.
  while (answers_in(in).size() < answers) {
    pollfd p{fd, short(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    // Reading goes first, so an early refusal is picked up before more is sent.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, std::size_t(n));
      continue;
    }
    if (sending && (p.revents & POLLOUT)) {
      const std::string& text = current();
      ssize_t n = text.size() > offset ? ::send(fd, text.data() + offset, text.size() - offset, MSG_NOSIGNAL) : 0;
      // A failed send only ends the sending; an answer may still be waiting to be read.
      if (n < 0) {
        sending = false;
        continue;
      }
      a.sent += std::size_t(n);
      offset += std::size_t(n);
      if (offset >= text.size()) {
        offset = 0;
        // With times = 3 the pieces are 0 for the prefix, 1 to 3 for the repeats and 4 for the
        // suffix; reaching 5 ends the sending. An empty piece sends nothing and moves on.
        if (++piece > flood.times + 1) sending = false;
      }
    }
  }
  ::close(fd);
  auto end = in.find("\r\n\r\n");
  a.head = in.substr(0, end);
  // The status is taken even from an answer that was cut off, while body and statuses need whole
  // answers.
  if (in.starts_with("HTTP/1.1 ") && in.size() > 12) a.status = std::stoi(in.substr(9, 3));
  auto complete = answers_in(in);
  a.body = json::parse(complete.empty() ? std::string() : in.substr(end + 4, complete[0].second - end - 4), nullptr,
                       false);
  for (const auto& [start, stop] : complete) a.statuses.push_back(std::stoi(in.substr(start + 9, 3)));
  return a;
}

// Returns this process's own descriptors for the service's stream sockets, listening ones
// included. The caller has to close them. If the system forbids this, refused gets the reason and
// no failure is recorded.
std::vector<int> Service::sockets(std::string& refused) const {
  std::vector<int> out;
  // A sandbox may refuse to hand over another process's descriptors.
  auto refusal = [&](const char* call) {
    if (errno == EPERM || errno == ENOSYS || errno == EACCES) refused = std::string(call) + ": " + std::strerror(errno);
    else ADD_FAILURE() << call << ": " << std::strerror(errno);
  };
  int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    refusal("pidfd_open");
    return out;
  }
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (!target.starts_with("socket:")) continue;
    // The entry's name is the descriptor number inside the service; the call returns a new
    // descriptor here for the same socket.
    int fd = int(syscall(SYS_pidfd_getfd, pidfd, std::stoi(entry.path().filename().string()), 0));
    if (fd < 0) {
      refusal("pidfd_getfd");
      break;
    }
    int type = 0;
    socklen_t len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM) out.push_back(fd);
    else ::close(fd);
  }
  ::close(pidfd);
  return out;
}

}  // namespace lstest
