// A throw-away user for the runner's tests: HOME, the XDG folders and PATH point
// into a temporary folder, and the fake assistant CLI can be put in place.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "../common/temp_files.h"
#include "../shell/support.h"
#include "agent/parts.h"

namespace fs = std::filesystem;

using testfiles::read_text;
using testfiles::write_text;

class AgentEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<testfiles::TempDir>();
    root = tmp->path;
    home = root / "home";
    fs::create_directories(home);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "PATH", "ANTHROPIC_API_KEY",
                             "ANTHROPIC_AUTH_TOKEN"})
      remember(name);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("PATH", "/usr/bin:/bin", 1);
    // Never the machine's own system bus: runs take no real sleep inhibitor.
    put_env("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (root / "no-system-bus").string());
    unsetenv("ANTHROPIC_API_KEY");
    unsetenv("ANTHROPIC_AUTH_TOKEN");
    taruss::cancel_requested = false;
  }

  void TearDown() override {
    for (const auto& [name, value] : saved) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
    tmp.reset();
  }

  // Environment changes that TearDown undoes.
  void put_env(const std::string& name, const std::string& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void drop_env(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  void remember(const std::string& name) {
    if (saved.contains(name)) return;
    const char* v = getenv(name.c_str());
    saved[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }

  // W as the program resolves it for this user.
  fs::path work_dir() const { return home / ".local/share" / TARUSS_CFG_APP_ID / "mi-kollegak" / "munka"; }
  fs::path agent_dir() const { return work_dir().parent_path(); }

  fs::path install_fake_claude(const fs::path& dir) {
    fs::create_directories(dir);
    fs::path target = dir / "claude";
    fs::copy_file(fs::path(TARUSS_SOURCE_DIR) / "tests/fixtures/agent/fake-claude.sh", target,
                  fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms::owner_all);
    return target;
  }
  fs::path install_fake_claude() { return install_fake_claude(home / ".local/bin"); }

  // One part of the fake's answer to a call: key is "auth-status", "mcp-list",
  // "mcp-add-json", "mcp-login", "auth-login" or "run"; part is out, err, code or sleep.
  void scene(const std::string& key, const std::string& part, std::string_view content) {
    write_text(home / "fake-claude" / (key + "." + part), content);
  }
  std::string calls() const { return read_text(home / "fake-claude" / "calls.log"); }

  // Serves `answer` at `path` of the suite's loopback https server, whose
  // throw-away CA curl is told to trust; returns the address.
  std::string serve(const std::string& path, TlsServer::Answer answer) {
    static TempDir dir;
    static TlsServer server(dir.path / "ca");
    put_env("CURL_CA_BUNDLE", server.ca_file().string());
    server.set(path, std::move(answer));
    return server.url(path);
  }

  std::unique_ptr<testfiles::TempDir> tmp;
  fs::path root, home;
  std::map<std::string, std::optional<std::string>> saved;
};

// Plain http on loopback, serving `body` at every path: where a redirect away
// from https would lead.
class PlainHttpServer {
 public:
  explicit PlainHttpServer(std::string body) {
    server_.Get(".*", [body](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PlainHttpServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};
