#include "support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace {

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> entries;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const auto& [k, v] : env) replaced |= entry.starts_with(k + "=");
    if (!replaced) entries.emplace_back(entry);
  }
  for (const auto& [k, v] : env) entries.push_back(k + "=" + v);
  return entries;
}

pid_t spawn_with(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
                 int out_fd) {
  auto envs = environment_with(env);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  int err = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env) {
  TempDir dir;
  auto out_path = dir.path / "output";
  int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn_with(argv, env, fd);
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_text(out_path)};
}

pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env) {
  return spawn_with(argv, env, -1);
}

void run_minisign(const std::vector<fs::path>& args, const fs::path& made) {
  std::vector<std::string> argv{"minisign"};
  for (const auto& a : args) argv.push_back(a.string());
  auto result = run_child(argv);
  if (result.exit_code != 0 || !fs::exists(made)) throw std::runtime_error("minisign failed: " + result.output);
}

fs::path make_key_folder() {
  std::string tmpl = (fs::temp_directory_path() / "taruss-keys-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

bool wait_for_file(const fs::path& p) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(p)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TlsServer::TlsServer(const fs::path& dir) {
  auto made = run_child({"bash", TARUSS_SOURCE_DIR "/scripts/make-test-ca.sh", dir.string()});
  if (made.exit_code != 0) throw std::runtime_error("make-test-ca.sh failed: " + made.output);
  ca_ = dir / "ca.pem";
  server_ = std::make_unique<httplib::SSLServer>((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  if (!server_->is_valid()) throw std::runtime_error("TLS server setup failed");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    accepts_[req.path] = req.get_header_value("Accept");
    auto it = answers_.find(req.path);
    if (it == answers_.end()) {
      res.status = 404;
      return;
    }
    res.status = it->second.status;
    if (!it->second.location.empty()) res.set_header("Location", it->second.location);
    if (!it->second.body.empty()) res.set_content(it->second.body, "application/octet-stream");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind 127.0.0.1");
  // The socket listens from bind on; connections wait until the loop accepts.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing until the loop runs, so a test that ends at once
  // would otherwise leave the destructor joining a server that never stops.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  server_->stop();
  thread_.join();
}

void TlsServer::set(const std::string& path, Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.insert_or_assign(path, std::move(answer));
}

std::string TlsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TlsServer::accept_seen(const std::string& path) {
  std::lock_guard lock(mutex_);
  return accepts_[path];
}
