// The readiness check against the real assistant CLI, offline, with HOME in a
// temporary folder. Skipped when the CLI is not installed: set TARUSS_CLAUDE_CLI
// to its native program, or install the npm package with
// tests/fixtures/agent/install-claude-cli.sh <build folder>.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "agent_env.h"

using namespace taruss;

using namespace std::chrono_literals;

namespace {

std::optional<fs::path> real_cli() {
  const char* env = getenv("TARUSS_CLAUDE_CLI");
  fs::path p = env && *env ? fs::path(env)
                           : fs::path(TARUSS_BINARY_DIR) / "claude-cli/node_modules/@anthropic-ai/claude-code-linux-x64/claude";
  std::error_code ec;
  if (fs::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// The local stand-in service on a free loopback port, over TLS.
class LocalService {
 public:
  LocalService(const fs::path& program, const fs::path& db, const fs::path& cert, const fs::path& key,
               const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, STDOUT_FILENO);
      ::dup2(fd, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), "serve", "--db", db.c_str(), "--port", "0", "--tls-cert", cert.c_str(),
              "--tls-key", key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Its first lines name the port it got.
    for (;;) {
      std::string out = read_text(log);
      auto at = out.find("listening on ");
      auto end = at == std::string::npos ? at : out.find('\n', at);
      if (end != std::string::npos) {
        base_ = out.substr(at + 13, end - at - 13);
        return;
      }
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  ~LocalService() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& base() const { return base_; }  // "https://127.0.0.1:N"

 private:
  pid_t pid_ = -1;
  std::string base_;
};

class LiveCliTest : public AgentEnv {
 protected:
  void SetUp() override {
    AgentEnv::SetUp();
    auto cli = real_cli();
    if (!cli) GTEST_SKIP() << "the assistant CLI is not installed";
    fs::create_directories(home / ".local/bin");
    fs::create_symlink(*cli, home / ".local/bin/claude");
    // Offline: no update checks, telemetry or error reports; no browser for sign-ins.
    for (const char* name : {"DISABLE_AUTOUPDATER", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                             "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"})
      put_env(name, "1");
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "BROWSER", "CLAUDE_CODE_OAUTH_TOKEN"}) drop_env(name);
  }

  AgentSetup setup_at(const std::string& base) {
    AgentSetup s;
    s.mcp_url = base + "/app/agent_api/mcp";
    return s;
  }

  std::string server_list() {
    auto command = claude_command({"mcp", "list"});
    EXPECT_TRUE(command);
    auto w = agent_work_dir();
    auto outcome = run_captured(*command, *w, 90s, cancel_requested);
    return outcome ? outcome->output : outcome.error();
  }
};

TEST_F(LiveCliTest, SignedOutAndUnreachableEndpoint) {
  AgentSetup setup = setup_at("https://127.0.0.1:9");
  auto code = agent_check(setup);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "belepes");

  // The registration is made whatever the endpoint sign-in answers.
  (void)agent_fix("kapcsolat", setup);
  std::string list = server_list();
  EXPECT_NE(list.find("taruss-iroda: " + setup.mcp_url + " "), std::string::npos) << list;
  EXPECT_EQ(mcp_prefixes_from_list(list, setup.mcp_url, setup.connector_label), std::vector<std::string>{});
}

TEST_F(LiveCliTest, ConnectedToTheLocalServiceOverTls) {
  fs::path service = fs::path(TARUSS_BINARY_DIR) / "localservice/taruss-local-service";
  if (!fs::exists(service)) GTEST_SKIP() << "taruss-local-service is not built";
  auto w = agent_work_dir();
  ASSERT_TRUE(w);
  auto ca = run_captured({"/bin/bash", {(fs::path(TARUSS_SOURCE_DIR) / "scripts/make-test-ca.sh").string(), (root / "ca").string()}, {}, {}},
                         *w, 60s, cancel_requested);
  ASSERT_TRUE(ca && ca->success) << (ca ? ca->output : ca.error());
  put_env("NODE_EXTRA_CA_CERTS", (root / "ca/ca.pem").string());
  put_env("SSL_CERT_FILE", (root / "ca/ca.pem").string());
  LocalService svc(service, root / "service.db", root / "ca/server.pem", root / "ca/server.key", root / "service.log");
  ASSERT_TRUE(svc.base().starts_with("https://127.0.0.1:")) << svc.base();

  AgentSetup setup = setup_at(svc.base());
  (void)agent_fix("kapcsolat", setup);
  // A stand-in sign-in that keeps the CLI off the vendor's servers: a key
  // helper counts as signed in (an account sign-in would also fetch the
  // account's connectors from outside).
  write_text(home / ".claude/settings.json", "{\"apiKeyHelper\":\"echo placeholder-not-a-key\"}");
  auto code = agent_check(setup);
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, "") << server_list();
  EXPECT_EQ(connected_mcp_prefixes(*w, setup), std::vector<std::string>{"mcp__taruss-iroda"});
}

}  // namespace
