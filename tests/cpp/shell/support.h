// Shared parts of the updater tests: temporary folders, child processes,
// the minisign keys (keys.h) and a loopback TLS server with a throw-away CA.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>

#include "../common/temp_files.h"
#include "keys.h"

namespace fs = std::filesystem;
using testfiles::read_text;
using testfiles::TempDir;
using testfiles::write_text;

struct ChildResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string output;
};
// Runs argv[0] (searched in PATH) with extra environment entries and waits.
ChildResult run_child(const std::vector<std::string>& argv,
                      const std::vector<std::pair<std::string, std::string>>& env = {});
// Starts argv without waiting, its output discarded; returns its pid.
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env = {});

// Polls for a file written by a child that runs on its own; gives up after a
// generous while so that a fault fails the test instead of hanging it.
bool wait_for_file(const fs::path& p);

// An https server on 127.0.0.1 whose certificate a throw-away CA signs.
class TlsServer {
 public:
  struct Answer {
    Answer(int s, std::string b = "", std::string loc = "") : status(s), body(std::move(b)), location(std::move(loc)) {}
    int status;
    std::string body;
    std::string location;  // for redirects
  };
  explicit TlsServer(const fs::path& dir);
  ~TlsServer();
  void set(const std::string& path, Answer answer);
  std::string url(const std::string& path) const;
  std::string accept_seen(const std::string& path);
  const fs::path& ca_file() const { return ca_; }

 private:
  fs::path ca_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, std::string> accepts_;
};
