// Runs the real taruss-local-service on a free loopback port in a temporary
// folder and talks to it over HTTP.
#pragma once

#include <httplib.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../common/temp_files.h"

namespace lstest {

using json = nlohmann::json;
using testfiles::read_text;
using testfiles::TempDir;
using testfiles::write_text;

struct Output {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the executable with the arguments to completion.
Output run_tool(const std::vector<std::string>& args, const std::string& dir);

struct Answer {
  int status = 0;
  json body;  // discarded value when the answer is not JSON
  std::string raw;
  httplib::Headers headers;
};

// What came back over one raw connection: the answer's status and body, and
// how many of the offered bytes the service took before it answered or closed.
struct RawAnswer {
  int status = 0;
  std::string head;
  json body;  // discarded value when the answer is not JSON
  std::size_t sent = 0;
  std::size_t offered = 0;
  std::vector<int> statuses;  // of every whole answer, in order
};

// Bytes to send: the prefix, then `repeat` `times` over, then the suffix; made
// as they are sent, so that floods of many megabytes cost no memory.
struct Flood {
  std::string prefix;
  std::string repeat;
  std::size_t times = 0;
  std::string suffix;
};

struct Service {
  TempDir dir;
  std::string db;
  pid_t pid = -1;
  int port = 0;
  bool tls = false;
  std::string ca_file;

  // Starts `serve --db <dir>/service.db --port 0` plus the extra arguments.
  explicit Service(const std::vector<std::string>& extra = {"--test-control"}, const std::string& ca = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Ends the process and answers everything it wrote.
  Output stop();

  std::unique_ptr<httplib::Client> client() const;
  Answer call(const std::string& endpoint, const json& body, const std::string& token = {}) const;
  Answer post_raw(const std::string& path, const std::string& body, const std::string& content_type,
                  const httplib::Headers& headers = {}) const;
  Answer get(const std::string& path) const;
  // Signs in and answers the token; fails the test when that does not work.
  std::string login(const std::string& email = "demo@taruss.hu", const std::string& password = "demo1234",
                    const std::string& device_uuid = "device-1") const;
  Output tool(std::vector<std::string> args) const;  // a subcommand on the same database
  // Sends the flood over a fresh connection while reading, until that many
  // whole answers came back or the service closed the connection.
  RawAnswer raw(const Flood& flood, std::size_t answers = 1) const;
  // Copies of the service process's TCP sockets (the caller closes them);
  // none, and why in `refused`, where the system does not allow that.
  std::vector<int> sockets(std::string& refused) const;
};

}  // namespace lstest
