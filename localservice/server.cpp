// Routes of the local service.
//
//   POST /app/timer/api/<endpoint>.php   the time-tracking API (api.cpp)
//   GET  /app/timer_desktop/update/latest.json
//                                        <updates>/latest.json, or 204 when the
//                                        folder or the file is missing
//   GET  /app/timer_desktop/update/<file> a package file from the same folder
//   POST /app/agent_api/mcp              minimal MCP server (JSON-RPC over HTTP):
//                                        initialize, notifications/initialized,
//                                        ping, tools/list (no tools)
//   OPTIONS *                            CORS preflight for allowed origins
//
// A request that carries a browser Origin not on the allow list is refused
// before anything else, whatever its method; so is a compressed body. Every
// refusal says in its message what happened; a known path asked with another
// method gets 405 and Allow. Size bounds: connection.h.
//
// Test-control interface, present only with --test-control:
//
//   POST /__control/arm      {"endpoint": "status.php", "delay_ms"?: N, "status"?: N,
//                             "html"?: "...", "fail_message"?: "..."}
//        Arms the next answer of one endpoint (the last path segment:
//        "status.php", "latest.json", "mcp", a package file name). Arms queue
//        up per endpoint; each is used by one request. The answer waits
//        delay_ms first; then with html it is that body as text/html with
//        status (default 200); with fail_message it is {"success": false,
//        "message": ...} with status (default 200); with status alone it is
//        {"success": false} with that status; with only a delay the endpoint
//        answers normally. An armed failure changes nothing.
//   GET  /__control/requests[?endpoint=E]
//        What was received, oldest first: endpoint, method, content_type,
//        origin, bearer (an Authorization bearer header was sent),
//        token_in_body, token_matches (header and body token are the same;
//        null unless both were sent), token_valid, body_is_json, fields (the
//        body without token and password) and password_length. Tokens and
//        passwords themselves are never kept.
//   POST /__control/reset    forgets arms and received requests, resets the clock
//   POST /__control/clock    {"advance_seconds": N}: moves the service clock on
//   POST /__control/users    {"email", "password", "name"}: adds a user
//   POST /__control/offer    {"email", "on": bool}: whether the assistant is offered
//   POST /__control/queue    {"email", "action": "add"|"remove", "item"}
//   GET  /__control/queue?email=E   the user's queued items
//   GET  /__control/reports  the assistant reports received, oldest first

#include "localservice/server.h"

#include <httplib.h>
#include <strings.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "localservice/api.h"
#include "localservice/connection.h"

namespace localservice {
namespace {

using json = nlohmann::json;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json; charset=utf-8");
}

// One line per request: method, path (never a query or body) and status.
void log_request(const httplib::Request& req, const httplib::Response& res) {
  log_request_line(req.method, req.path, res.status);
}

void refuse(httplib::Response& res, int status) {
  send_json(res, status, {{"success", false}, {"message", refusal_message(status)}});
}

// The methods that each path answers, for the 405 of any other.
const char* methods_of(const std::string& path) {
  static const std::pair<std::regex, const char*> routes[] = {
      {std::regex(R"(/app/timer/api/[A-Za-z_]+\.php)"), "POST"},
      {std::regex(R"(/app/timer_desktop/update/[A-Za-z0-9_][A-Za-z0-9._-]*)"), "GET"},
      {std::regex("/app/agent_api/mcp"), "POST"},
  };
  for (const auto& [pattern, methods] : routes)
    if (std::regex_match(path, pattern)) return methods;
  return nullptr;
}

// The library bounds a chunked body only on the wire, with room for its
// framing; this holds the body itself to the limit.
void post(httplib::Server& svr, const std::string& pattern, httplib::Server::Handler handler) {
  svr.Post(pattern, [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() > body_max) return refuse(res, 413);
    handler(req, res);
  });
}

struct Arm {
  std::int64_t delay_ms = 0;
  std::optional<int> status;
  std::optional<std::string> html;
  std::optional<std::string> fail_message;
};

struct Control {
  bool enabled = false;
  std::mutex mutex;
  std::map<std::string, std::deque<Arm>> arms;
  std::vector<json> requests;
};

std::optional<Arm> take_arm(Control& control, const std::string& endpoint) {
  if (!control.enabled) return std::nullopt;
  std::lock_guard lock(control.mutex);
  auto it = control.arms.find(endpoint);
  if (it == control.arms.end() || it->second.empty()) return std::nullopt;
  Arm arm = it->second.front();
  it->second.pop_front();
  return arm;
}

void record(Control& control, Store& store, const std::string& endpoint, const httplib::Request& req) {
  if (!control.enabled) return;
  json body = parse_body(req.body);
  CarriedToken token = carried_token(req.get_header_value("Authorization"), body);
  bool valid = false;
  if (!token.token.empty() && !token.conflict) {
    std::lock_guard lock(store.mutex);
    valid = session_by_token(store, token.token).has_value();
  }
  json entry = {{"endpoint", endpoint},
                {"method", req.method},
                {"content_type", req.get_header_value("Content-Type")},
                {"origin", req.get_header_value("Origin")},
                {"bearer", token.in_header},
                {"token_in_body", token.in_body},
                {"token_matches", token.in_header && token.in_body ? json(!token.conflict) : json(nullptr)},
                {"token_valid", valid},
                {"body_is_json", body.is_object()}};
  if (body.is_object()) {
    auto password = body.find("password");
    if (password != body.end() && password->is_string())
      entry["password_length"] = password->get_ref<const std::string&>().size();
    body.erase("token");
    body.erase("password");
    entry["fields"] = std::move(body);
  } else {
    entry["fields"] = nullptr;
  }
  std::lock_guard lock(control.mutex);
  entry["seq"] = control.requests.size() + 1;
  control.requests.push_back(std::move(entry));
}

// Applies an armed answer; true when it replaced the endpoint's own answer.
bool apply_arm(Control& control, const std::string& endpoint, httplib::Response& res) {
  auto arm = take_arm(control, endpoint);
  if (!arm) return false;
  if (arm->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(arm->delay_ms));
  if (arm->html) {
    res.status = arm->status.value_or(200);
    res.set_content(*arm->html, "text/html; charset=utf-8");
    return true;
  }
  if (arm->fail_message) {
    send_json(res, arm->status.value_or(200), {{"success", false}, {"message", *arm->fail_message}});
    return true;
  }
  if (arm->status) {
    send_json(res, *arm->status, {{"success", false}});
    return true;
  }
  return false;
}

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// --- MCP -------------------------------------------------------------------

const char* const kMcpVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

json rpc_error(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The answer to one JSON-RPC message; nothing for notifications and replies.
std::optional<json> mcp_answer(const json& msg) {
  if (!msg.is_object()) return rpc_error(nullptr, -32600, "Invalid Request");
  bool has_id = msg.contains("id") && (msg["id"].is_string() || msg["id"].is_number_integer());
  auto method = msg.find("method");
  if (method == msg.end() || !method->is_string()) {
    if (msg.contains("result") || msg.contains("error")) return std::nullopt;
    return rpc_error(has_id ? msg["id"] : json(nullptr), -32600, "Invalid Request");
  }
  if (!has_id) return std::nullopt;
  const json& id = msg["id"];
  const std::string& name = method->get_ref<const std::string&>();
  if (name == "initialize") {
    std::string version = kMcpVersions[0];
    auto params = msg.find("params");
    if (params != msg.end() && params->is_object() && params->contains("protocolVersion") &&
        (*params)["protocolVersion"].is_string()) {
      for (const char* v : kMcpVersions)
        if ((*params)["protocolVersion"] == v) version = v;
    }
    return json{{"jsonrpc", "2.0"},
                {"id", id},
                {"result",
                 {{"protocolVersion", version},
                  {"capabilities", {{"tools", {{"listChanged", false}}}}},
                  {"serverInfo", {{"name", "taruss-local-service"}, {"version", "0.2.1"}}}}}};
  }
  if (name == "ping") return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", json::object()}};
  if (name == "tools/list")
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"tools", json::array()}}}};
  return rpc_error(id, -32601, "Method not found");
}

void handle_mcp(const httplib::Request& req, httplib::Response& res) {
  json body = parse_body(req.body);
  if (body.is_discarded()) {
    send_json(res, 400, rpc_error(nullptr, -32700, "Parse error"));
    return;
  }
  json answers = json::array();
  if (body.is_array() && !body.empty()) {
    for (const json& msg : body)
      if (auto a = mcp_answer(msg)) answers.push_back(std::move(*a));
  } else if (auto a = mcp_answer(body)) {
    send_json(res, 200, *a);
    return;
  }
  if (answers.empty()) {
    res.status = 202;  // notifications only
    return;
  }
  send_json(res, 200, answers);
}

// --- test control ----------------------------------------------------------

Result<Arm> decode_arm(const json& body, std::string& endpoint) {
  const Failure bad{422, "Hibás vezérlőkérés."};
  if (!body.is_object() || !body.contains("endpoint") || !body["endpoint"].is_string()) return std::unexpected(bad);
  endpoint = body["endpoint"].get<std::string>();
  Arm arm;
  if (body.contains("delay_ms")) {
    if (!body["delay_ms"].is_number_integer()) return std::unexpected(bad);
    arm.delay_ms = body["delay_ms"].get<std::int64_t>();
    if (arm.delay_ms < 0 || arm.delay_ms > 600000) return std::unexpected(bad);
  }
  if (body.contains("status")) {
    if (!body["status"].is_number_integer()) return std::unexpected(bad);
    int status = body["status"].get<int>();
    if (status < 100 || status > 599) return std::unexpected(bad);
    arm.status = status;
  }
  if (body.contains("html")) {
    if (!body["html"].is_string()) return std::unexpected(bad);
    arm.html = body["html"].get<std::string>();
  }
  if (body.contains("fail_message")) {
    if (!body["fail_message"].is_string()) return std::unexpected(bad);
    arm.fail_message = body["fail_message"].get<std::string>();
  }
  return arm;
}

std::string string_of(const json& body, const char* name) {
  return body.is_object() && body.contains(name) && body[name].is_string() ? body[name].get<std::string>()
                                                                          : std::string();
}

template <class T>
void answer_result(httplib::Response& res, const Result<T>& r, json ok = {{"success", true}}) {
  if (r) send_json(res, 200, ok);
  else send_json(res, r.error().status, {{"success", false}, {"message", r.error().message}});
}

void add_control_routes(httplib::Server& svr, Store& store, Control& control) {
  post(svr, "/__control/arm", [&](const httplib::Request& req, httplib::Response& res) {
    std::string endpoint;
    auto arm = decode_arm(parse_body(req.body), endpoint);
    if (arm) {
      std::lock_guard lock(control.mutex);
      control.arms[endpoint].push_back(*arm);
    }
    answer_result(res, arm);
  });
  svr.Get("/__control/requests", [&](const httplib::Request& req, httplib::Response& res) {
    std::string only = req.get_param_value("endpoint");
    json out = json::array();
    std::lock_guard lock(control.mutex);
    for (const json& r : control.requests)
      if (only.empty() || r["endpoint"] == only) out.push_back(r);
    send_json(res, 200, out);
  });
  post(svr, "/__control/reset", [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(control.mutex);
      control.arms.clear();
      control.requests.clear();
    }
    store.clock_offset = 0;
    send_json(res, 200, {{"success", true}});
  });
  post(svr, "/__control/clock", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req.body);
    if (!body.is_object() || !body.contains("advance_seconds") || !body["advance_seconds"].is_number_integer()) {
      send_json(res, 422, {{"success", false}, {"message", "Hibás vezérlőkérés."}});
      return;
    }
    store.clock_offset += body["advance_seconds"].get<std::int64_t>();
    send_json(res, 200, {{"success", true}});
  });
  post(svr, "/__control/users", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req.body);
    std::string email = string_of(body, "email"), password = string_of(body, "password");
    std::string name = string_of(body, "name");
    if (email.empty() || password.empty() || name.empty()) {
      send_json(res, 422, {{"success", false}, {"message", "Hibás vezérlőkérés."}});
      return;
    }
    answer_result(res, add_user(store, email, password, name));
  });
  post(svr, "/__control/offer", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req.body);
    if (!body.is_object() || !body.contains("on") || !body["on"].is_boolean()) {
      send_json(res, 422, {{"success", false}, {"message", "Hibás vezérlőkérés."}});
      return;
    }
    answer_result(res, set_offered(store, string_of(body, "email"), body["on"].get<bool>()));
  });
  post(svr, "/__control/queue", [&](const httplib::Request& req, httplib::Response& res) {
    json body = parse_body(req.body);
    std::string action = string_of(body, "action"), item = string_of(body, "item");
    std::string email = string_of(body, "email");
    if ((action != "add" && action != "remove") || item.empty()) {
      send_json(res, 422, {{"success", false}, {"message", "Hibás vezérlőkérés."}});
      return;
    }
    answer_result(res, action == "add" ? queue_add(store, email, item) : queue_remove(store, email, item));
  });
  svr.Get("/__control/queue", [&](const httplib::Request& req, httplib::Response& res) {
    auto items = queue_items_of(store, req.get_param_value("email"));
    answer_result(res, items, items ? json(*items) : json());
  });
  svr.Get("/__control/reports", [&](const httplib::Request&, httplib::Response& res) {
    auto reports = all_reports(store);
    answer_result(res, reports, reports ? json(*reports) : json());
  });
}

}  // namespace

int serve(Store& store, const ServeOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Listener> listener = make_listener(options.tls_cert, options.tls_key);
  std::string scheme = options.tls_cert.empty() ? "http" : "https";
  httplib::Server& svr = listener->http();
  if (!svr.is_valid()) {
    std::fprintf(stderr, "A TLS tanúsítvány vagy kulcs nem tölthető be.\n");
    return 1;
  }
  // Enough workers for many keep-alive clients and for deliberately slowed answers.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_payload_max_length(body_max);
  // An answer goes out in several writes; with Nagle's algorithm each one
  // after the first on a kept-alive connection waits for a delayed ACK.
  svr.set_tcp_nodelay(true);
  svr.set_logger(log_request);

  std::set<std::string> origins(options.allow_origins.begin(), options.allow_origins.end());
  origins.insert(std::begin(page_origins), std::end(page_origins));
  Control control;
  control.enabled = options.test_control;

  svr.set_pre_routing_handler([origins](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    bool allowed = origins.contains(origin);
    res.set_header("Vary", "Origin");
    if (allowed) res.set_header("Access-Control-Allow-Origin", origin);
    // A form post or a beacon needs no preflight, so a foreign page is
    // stopped here, before its request can act. Its body, like that of any
    // request answered here, is left unread: the connection ends.
    if (!origin.empty() && !allowed) {
      close_after_answer();
      refuse(res, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Inflated, a small body could outgrow every bound.
    std::string encoding = req.get_header_value("Content-Encoding");
    if (!encoding.empty() && strcasecmp(encoding.c_str(), "identity") != 0) {
      close_after_answer();
      refuse(res, 415);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.set_header("Access-Control-Max-Age", "600");
    if (req.has_header("Access-Control-Request-Private-Network"))
      res.set_header("Access-Control-Allow-Private-Network", "true");
    res.set_header("Allow", "POST, GET, OPTIONS");
    res.status = 204;
    return httplib::Server::HandlerResponse::Handled;
  });
  // The library's own failures come here with an empty body; a refusal of
  // the connection's bounds has left it a 400.
  svr.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if (Refusal refusal = current_refusal(); refusal != Refusal::none) res.status = refusal_status(refusal);
    else if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    const char* methods = res.status == 404 ? methods_of(req.path) : nullptr;
    if (methods) {
      res.set_header("Allow", methods);
      std::string message = std::string("Ezen a címen csak ez a kérésmód használható: ") + methods + ".";
      send_json(res, 405, {{"success", false}, {"message", message}});
    } else {
      refuse(res, res.status);
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  svr.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    send_json(res, 500, {{"success", false}, {"message", "Belső szerverhiba."}});
  });

  post(svr, R"(/app/timer/api/([A-Za-z_]+\.php))", [&](const httplib::Request& req, httplib::Response& res) {
    std::string endpoint = req.matches[1];
    record(control, store, endpoint, req);
    if (apply_arm(control, endpoint, res)) return;
    ApiAnswer answer = handle_api(store, {endpoint, req.body, req.get_header_value("Authorization")});
    send_json(res, answer.status, answer.body);
  });

  std::string updates = options.updates_dir;
  svr.Get("/app/timer_desktop/update/latest.json", [&, updates](const httplib::Request& req, httplib::Response& res) {
    record(control, store, "latest.json", req);
    if (apply_arm(control, "latest.json", res)) return;
    auto manifest = updates.empty() ? std::nullopt : read_file(updates + "/latest.json");
    if (!manifest) {
      res.status = 204;
      return;
    }
    res.status = 200;
    res.set_content(*manifest, "application/json");
  });
  // Only plain file names of the folder itself: no separators, no leading dot.
  svr.Get(R"(/app/timer_desktop/update/([A-Za-z0-9_][A-Za-z0-9._-]*))",
          [&, updates](const httplib::Request& req, httplib::Response& res) {
            std::string name = req.matches[1];
            record(control, store, name, req);
            if (apply_arm(control, name, res)) return;
            auto data = updates.empty() ? std::nullopt : read_file(updates + "/" + name);
            if (!data) {
              send_json(res, 404, {{"success", false}, {"message", "Nincs ilyen csomag."}});
              return;
            }
            res.status = 200;
            res.set_content(*data, "application/octet-stream");
          });

  // No server-initiated stream: a GET on the endpoint gets the 405 that MCP allows.
  post(svr, "/app/agent_api/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    record(control, store, "mcp", req);
    if (apply_arm(control, "mcp", res)) return;
    handle_mcp(req, res);
  });

  if (control.enabled) add_control_routes(svr, store, control);

  int port = listener->bind_loopback(options.port);
  if (port <= 0) {
    std::fprintf(stderr,
                 "A(z) %d-es port nem foglalható le: már használja egy másik program, talán egy korábban "
                 "indított helyi szolgáltatás. Állítsd le azt, vagy adj meg másik portot (--port).\n",
                 options.port);
    return 1;
  }
  std::printf("Demó felhasználó: %s / %s (%s)\n", demo_email, demo_password, demo_name);
  std::printf("listening on %s://127.0.0.1:%d\n", scheme.c_str(), port);
  std::fflush(stdout);
  return svr.listen_after_bind() ? 0 : 1;
}

}  // namespace localservice
