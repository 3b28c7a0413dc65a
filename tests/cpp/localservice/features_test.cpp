// The assistant queue, the update folder, the MCP endpoint, the test-control
// interface, TLS and the command line, against the real executable.
#include <gtest/gtest.h>

#include <filesystem>

#include "harness.h"

namespace lstest {
namespace {

// Splits the text at newlines and parses each non-empty line. A last line without a newline still
// counts, because a failed find falls back to the end of the text. Parsing does not throw: a
// malformed line becomes a discarded value that still takes a place in the result, so the count
// stays that of the non-empty lines.
std::vector<json> json_lines(const std::string& text) {
  std::vector<json> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) lines.push_back(json::parse(text.substr(at, end - at), nullptr, false));
    at = end + 1;
  }
  return lines;
}

TEST(LocalServiceAgent, QueueRoundTrip) {
  Service s;
  std::string token = s.login();
  auto poll = [&](json fields) { return s.call("agent_poll.php", fields, token); };

  // Not offered: available false and no items even when something is queued.
  ASSERT_EQ(s.tool({"queue", "--user", "demo@taruss.hu", "add", "feladat:levél megírása"}).exit_code, 0);
  Answer off = poll({{"action", "poll"}, {"error", ""}, {"running", false}});
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_EQ(off.body["available"], false);
  EXPECT_EQ(off.body["items"], json::array());

  ASSERT_EQ(s.tool({"offer", "--user", "demo@taruss.hu", "on"}).exit_code, 0);
  ASSERT_EQ(s.tool({"queue", "--user", "demo@taruss.hu", "add", "egyeztetés"}).exit_code, 0);
  EXPECT_EQ(poll({{"action", "info"}}).body["available"], true);
  Answer items = poll({{"action", "poll"}, {"error", ""}, {"running", false}});
  EXPECT_EQ(items.body["items"], (json{"feladat:levél megírása", "egyeztetés"}));
  EXPECT_EQ(poll({{"action", "poll"}, {"error", ""}, {"running", true}}).status, 200);
  EXPECT_EQ(poll({{"action", "poll"}, {"error", "futas"}, {"running", false}, {"detail", "Hiba történt."}}).status,
            200);
  EXPECT_EQ(poll({{"action", "poll"}, {"error", "maradt"}, {"running", false}, {"detail", "kész"}}).status, 200);
  EXPECT_EQ(poll({{"action", "off"}}).status, 200);

  ASSERT_EQ(s.tool({"queue", "--user", "demo@taruss.hu", "remove", "egyeztetés"}).exit_code, 0);
  Output listed = s.tool({"queue", "--user", "demo@taruss.hu", "list"});
  EXPECT_EQ(listed.out, "feladat:levél megírása\n");
  EXPECT_EQ(poll({{"action", "poll"}, {"error", ""}, {"running", false}}).body["items"],
            (json{"feladat:levél megírása"}));

  Output reports = s.tool({"reports"});
  ASSERT_EQ(reports.exit_code, 0) << reports.err;
  struct Row {
    std::string action, error;
    bool running;
    json detail;  // null: absent
  };
  const Row expected[] = {
      {"poll", "", false, nullptr},   {"info", "", false, nullptr},        {"poll", "", false, nullptr},
      {"poll", "", true, nullptr},    {"poll", "futas", false, "Hiba történt."}, {"poll", "maradt", false, "kész"},
      {"off", "", false, nullptr},    {"poll", "", false, nullptr},
  };
  std::vector<json> lines = json_lines(reports.out);
  ASSERT_EQ(lines.size(), std::size(expected)) << reports.out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i].dump());
    EXPECT_EQ(lines[i]["action"], expected[i].action);
    EXPECT_EQ(lines[i]["error"], expected[i].error);
    EXPECT_EQ(lines[i]["running"], expected[i].running);
    EXPECT_EQ(lines[i]["email"], "demo@taruss.hu");
    EXPECT_EQ(lines[i]["device_uuid"], "device-1");
    if (expected[i].detail.is_null()) {
      EXPECT_FALSE(lines[i].contains("detail"));
    } else {
      EXPECT_EQ(lines[i]["detail"], expected[i].detail);
    }
  }
  // The control interface shows the same reports.
  EXPECT_EQ(s.get("/__control/reports").body.size(), lines.size());
}

// One service runs through all the steps after the first block, and files are added to its folder
// while it runs. It must look at the folder on request, not only at start.
TEST(LocalServiceUpdates, ManifestAndPackages) {
  TempDir updates;
  const std::string manifest = R"({"version":"0.3.0","url":"https://127.0.0.1/p.run","signature":"c2ln"})";
  std::string package(300000, '\0');
  // The step of 7 is odd, so the bytes run through all 256 values before repeating: index 0 gives
  // 0, index 37 gives 259, stored as 3. Zero bytes and high bytes in the package show up any
  // handling of it as text.
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7);
  write_text(updates.path / "taruss-0.3.0.run", package);

  {
    // The empty argument list leaves only the fixed --db and --port arguments, so no update folder
    // is set. The answer is then the same 204 as for an empty folder.
    Service none(std::vector<std::string>{});
    EXPECT_EQ(none.get("/app/timer_desktop/update/latest.json").status, 204);
  }
  Service s({"--updates", updates.path});
  EXPECT_EQ(s.get("/app/timer_desktop/update/latest.json").status, 204);  // nothing offered yet
  write_text(updates.path / "latest.json", manifest);
  Answer offered = s.get("/app/timer_desktop/update/latest.json");
  EXPECT_EQ(offered.status, 200);
  EXPECT_EQ(offered.raw, manifest);
  Answer pkg = s.get("/app/timer_desktop/update/taruss-0.3.0.run");
  EXPECT_EQ(pkg.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(pkg.raw == package);
  struct Row {
    std::string path;
    int status;
  };
  // The third path is the second kind of climb in percent-encoded form: %2e%2e%2f decodes to ../,
  // so the check has to hold for the decoded name.
  const Row refused[] = {{"/app/timer_desktop/update/nincs.run", 404},
                         {"/app/timer_desktop/update/../../service.db", 404},
                         {"/app/timer_desktop/update/%2e%2e%2fservice.db", 404},
                         {"/app/timer_desktop/update/.hidden", 404}};
  // The file must really exist, otherwise its 404 would only show that it is missing and not that
  // dot files are refused.
  write_text(updates.path / ".hidden", "x");
  for (const Row& r : refused) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(s.get(r.path).status, r.status);
  }
}

TEST(LocalServiceMcp, JsonRpcOverHttp) {
  Service s;
  struct Row {
    std::string body;
    int status;
    std::string expect;  // a JSON pointer that must exist in the answer, or empty
  };
  // The notification has no id, so it gets 202 and no body to check. A call of an unknown tool is
  // an error inside a 200 answer, while text that is not JSON gets 400, still with an error
  // object.
  const Row rows[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",
          "capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
       200, "/result/protocolVersion"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", 200, "/result/tools"},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", 200, "/result"},
      {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"x"}})", 200, "/error/code"},
      {"nem json", 400, "/error/code"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    Answer a = s.post_raw("/app/agent_api/mcp", r.body, "application/json",
                          {{"Accept", "application/json, text/event-stream"}});
    EXPECT_EQ(a.status, r.status) << a.raw;
    if (!r.expect.empty()) {
      EXPECT_TRUE(a.body.contains(json::json_pointer(r.expect))) << a.raw;
    }
  }
  // Sends the first row again, so that row must stay the initialize request with id 1. This time
  // there is no Accept header, and the answer must still be plain JSON.
  Answer init = s.post_raw("/app/agent_api/mcp", rows[0].body, "application/json");
  EXPECT_EQ(init.body["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(init.body["id"], 1);
  EXPECT_EQ(s.get("/app/agent_api/mcp").status, 405);
}

TEST(LocalServiceControl, ArmedAnswersAndReadBack) {
  Service s;
  std::string token = s.login();
  // ASSERT_EQ returns from this lambda only, not from the test, so a refused arm is recorded and
  // the test goes on.
  auto arm = [&](json body) {
    ASSERT_EQ(s.post_raw("/__control/arm", body.dump(), "application/json").status, 200);
  };
  // The kind of body picks the check: a string is compared with the raw answer, other JSON with
  // the parsed one, and null only asks for success true, as for the delayed but otherwise normal
  // answer.
  struct Row {
    json arm;
    int status;
    std::string content_type;
    json body;  // expected JSON body, or the HTML text
  };
  const Row rows[] = {
      {{{"endpoint", "status.php"}, {"status", 502}, {"html", "<html>hiba</html>"}}, 502, "text/html",
       "<html>hiba</html>"},
      {{{"endpoint", "status.php"}, {"fail_message", "Karbantartás."}}, 200, "application/json",
       {{"success", false}, {"message", "Karbantartás."}}},
      {{{"endpoint", "status.php"}, {"status", 503}}, 503, "application/json", {{"success", false}}},
      {{{"endpoint", "status.php"}, {"delay_ms", 50}}, 200, "application/json", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.arm.dump());
    arm(r.arm);
    Answer a = s.call("status.php", json::object(), token);
    EXPECT_EQ(a.status, r.status);
    std::string type;
    for (const auto& [k, v] : a.headers)
      if (k == "Content-Type") type = v;
    // Only the start is compared, so a charset after the media type does not matter.
    EXPECT_TRUE(type.starts_with(r.content_type)) << type;
    if (r.body.is_string()) {
      EXPECT_EQ(a.raw, r.body.get<std::string>());
    } else if (!r.body.is_null()) {
      EXPECT_EQ(a.body, r.body);
    } else {
      EXPECT_EQ(a.body["success"], true);
    }
    // Each arm serves one answer only.
    EXPECT_EQ(s.call("status.php", json::object(), token).status, 200);
  }
  // An armed failure changes nothing.
  arm({{"endpoint", "start.php"}, {"status", 500}});
  EXPECT_EQ(s.call("start.php", {{"company_id", 1}, {"task_type_id", 1}}, token).status, 500);
  EXPECT_EQ(s.call("status.php", json::object(), token).body["active_entry"], nullptr);

  // What was received: the bearer header and whether it matched the body's token.
  ASSERT_EQ(s.post_raw("/__control/reset", "{}", "application/json").status, 200);
  // The reset just before empties the log, so the next three calls are entries 0, 1 and 2 below.
  // Another request in between would shift them.
  s.call("status.php", {{"company_group", "occasional"}}, token);
  // The header carries the valid token and the body a different one, which gives token_matches
  // false in entry 1.
  s.post_raw("/app/timer/api/status.php", json{{"token", "masik"}}.dump(), "application/json",
             {{"Authorization", "Bearer " + token}});
  s.call("login.php", {{"email", "demo@taruss.hu"}, {"password", "demo1234 "}});
  json seen = s.get("/__control/requests").body;
  ASSERT_EQ(seen.size(), 3u) << seen.dump();
  EXPECT_EQ(seen[0]["bearer"], true);
  EXPECT_EQ(seen[0]["token_matches"], true);
  EXPECT_EQ(seen[0]["token_valid"], true);
  EXPECT_EQ(seen[0]["fields"], (json{{"company_group", "occasional"}}));
  EXPECT_EQ(seen[1]["token_matches"], false);
  EXPECT_EQ(seen[2]["bearer"], false);
  // Null and not false: a login brings no token, so there is nothing to compare.
  EXPECT_EQ(seen[2]["token_matches"], nullptr);
  // The password was sent with a trailing space, 8 + 1 = 9 characters, so the length shows that
  // nothing trimmed it.
  EXPECT_EQ(seen[2]["password_length"], 9);
  EXPECT_FALSE(seen[2]["fields"].contains("password"));
  // The token must not appear anywhere in the log. An empty token would be found at position 0, so
  // a failed login fails here as well.
  EXPECT_EQ(seen.dump().find(token), std::string::npos);

  // Without the flag the interface does not exist.
  Service plain(std::vector<std::string>{});
  EXPECT_EQ(plain.get("/__control/requests").status, 404);
  EXPECT_EQ(plain.post_raw("/__control/arm", R"({"endpoint":"status.php","status":500})", "application/json").status,
            404);
}

// The script writes the CA, the server certificate and its key to a temporary folder. The service
// gets the last two, and the client gets ca.pem to verify against.
TEST(LocalServiceTls, ServesHttpsWithTheTestCa) {
  TempDir ca;
  std::string script = std::string(TARUSS_SOURCE_DIR) + "/scripts/make-test-ca.sh " + ca.path.string() + " >/dev/null";
  ASSERT_EQ(std::system(script.c_str()), 0);
  Service s({"--test-control", "--tls-cert", ca.path.string() + "/server.pem", "--tls-key", ca.path.string() + "/server.key"},
            ca.path.string() + "/ca.pem");
  // The scheme comes from the ready line. Without this check a service on plain HTTP would pass
  // the requests below and prove nothing about TLS.
  ASSERT_TRUE(s.tls);
  EXPECT_EQ(s.get("/app/timer_desktop/update/latest.json").status, 204);
  EXPECT_FALSE(s.login().empty());
}

// A second service on a port already served would split the requests
// between two databases; it must refuse the port and say so.
TEST(LocalServiceCli, RefusesAPortThatIsServed) {
  Service first;
  ASSERT_GT(first.port, 0);
  TempDir dir;
  Output second = run_tool({"serve", "--db", dir.path.string() + "/other.db", "--port", std::to_string(first.port)},
                           dir.path.string());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out.find("listening on"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("port nem foglalható le"), std::string::npos) << second.err;
  EXPECT_NE(second.err.find(std::to_string(first.port)), std::string::npos) << second.err;
  // The first one still answers.
  EXPECT_FALSE(first.login().empty());
}

TEST(LocalServiceCli, BadCommandLinesGetTheUsage) {
  TempDir dir;
  std::string db = dir.path.string() + "/x.db";
  // Each row must be refused before any work starts. For example, 70000 is above the highest port
  // 65535, --tls-cert comes without --tls-key, --allow-origin lacks its value, and add-user lacks
  // the name that the valid call further down gives.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"valami"},
      {"serve", "--db", db},
      {"serve", "--port", "0"},
      {"serve", "--db", db, "--port", "abc"},
      {"serve", "--db", db, "--port", "70000"},
      {"serve", "--db", db, "--port", "0", "--bogus"},
      {"serve", "--db", db, "--port", "0", "--tls-cert", "c.pem"},
      {"serve", "--db", db, "--port", "0", "--allow-origin"},
      {"add-user", "--db", db, "a@b.hu", "jelszo"},
      {"offer", "--db", db, "--user", "demo@taruss.hu", "talan"},
      {"offer", "--db", db, "on"},
      {"queue", "--db", db, "--user", "demo@taruss.hu", "pop"},
      {"queue", "--db", db, "--user", "demo@taruss.hu", "add"},
      {"reports", "--db", db, "extra"},
      {"reports", "--db", db, "--port", "1"},
  };
  for (const auto& args : rows) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    SCOPED_TRACE(line);
    // run_tool waits for the process without a time limit, so a serve row that was accepted would
    // keep the test waiting.
    Output o = run_tool(args, dir.path.string());
    EXPECT_NE(o.exit_code, 0);
    EXPECT_NE(o.err.find("Használat"), std::string::npos) << o.err;
  }
  // Well-formed commands that fail say why and exit non-zero.
  Output unknown = run_tool({"offer", "--db", db, "--user", "nincs@taruss.hu", "on"}, dir.path.string());
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_NE(unknown.err.find("nincs@taruss.hu"), std::string::npos);
  EXPECT_EQ(run_tool({"add-user", "--db", db, "uj@taruss.hu", "jelszo-1", "Új Ember"}, dir.path.string()).exit_code, 0);
  // The same command succeeded just above apart from the password, so the exit code 1 comes from
  // the address being taken.
  EXPECT_EQ(run_tool({"add-user", "--db", db, "uj@taruss.hu", "jelszo-2", "Új Ember"}, dir.path.string()).exit_code, 1);
}

}  // namespace
}  // namespace lstest
