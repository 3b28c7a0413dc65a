#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace lstest {
namespace {

pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  std::string exe = TARUSS_LOCAL_SERVICE_EXE;
  argv.push_back(exe.data());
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

Answer to_answer(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.raw = r->body;
  a.headers = r->headers;
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

}  // namespace

Output run_tool(const std::vector<std::string>& args, const std::string& dir) {
  std::string out = dir + "/tool.out", err = dir + "/tool.err";
  Output o;
  pid_t pid = spawn(args, out, err);
  if (pid < 0) return o;
  int status = 0;
  waitpid(pid, &status, 0);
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
    auto end = at == std::string::npos ? at : out.find('\n', at);
    if (end != std::string::npos) {
      std::string url = out.substr(at + 13, end - at - 13);
      tls = url.starts_with("https://");
      port = std::stoi(url.substr(url.rfind(':') + 1));
      return;
    }
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      ADD_FAILURE() << "the service ended: " << read_text(dir.path.string() + "/serve.err");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the service printed no ready line";
}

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

Service::~Service() { stop(); }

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

}  // namespace lstest
