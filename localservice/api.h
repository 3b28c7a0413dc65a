// The endpoints under /app/timer/api/: one routine that decodes the JSON
// envelope, checks the token and answers with an HTTP status and a JSON body.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "localservice/store.h"

namespace localservice {

struct ApiRequest {
  std::string endpoint;       // file name, e.g. "status.php"
  std::string body;           // raw body (JSON, also when typed text/plain)
  std::string authorization;  // the Authorization header, possibly empty
};

struct ApiAnswer {
  int status;
  nlohmann::json body;
};

// Parses a request body; a discarded value when it is not JSON or nests
// deeper than any real request does (deep values would be copied and
// printed recursively later).
nlohmann::json parse_body(const std::string& text);

ApiAnswer handle_api(Store& store, const ApiRequest& request);

// The token a request carries: the bearer header, else the body's `token`.
// Empty when there is none. `conflict` is set when both are given and differ.
struct CarriedToken {
  std::string token;
  bool in_header = false;
  bool in_body = false;
  bool conflict = false;
};
CarriedToken carried_token(const std::string& authorization, const nlohmann::json& body);

}  // namespace localservice
