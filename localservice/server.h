// The HTTP side of the local service: routes, CORS, the update folder, the
// MCP endpoint and, only when asked for, the test-control interface.
#pragma once

#include <string>
#include <vector>

#include "localservice/store.h"

namespace localservice {

struct ServeOptions {
  std::string db;
  int port = -1;
  std::string tls_cert;
  std::string tls_key;
  std::vector<std::string> allow_origins;
  std::string updates_dir;
  bool test_control = false;
};

// The program's own page origins, always allowed: the Linux edition's
// custom scheme and the Windows edition's (WebView2 serves the page from a
// host name of the http scheme).
inline constexpr const char* page_origins[] = {"taruss://localhost", "http://taruss.localhost"};

// Binds 127.0.0.1, prints the "listening on" line and serves until the
// process ends. Answers the process exit status.
int serve(Store& store, const ServeOptions& options);

}  // namespace localservice
