// The time-tracking endpoints over real HTTP against the real executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "harness.h"

namespace lstest {
namespace {

// Gives a set, so two objects compare by which keys they have and not by their order. A null value
// has nothing to iterate and gives the empty set, which then fails the comparison instead of
// throwing.
std::set<std::string> keys_of(const json& object) {
  std::set<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
  return keys;
}

// Shared by the answers that carry the full state: sign-in, status, start, heartbeat and stop
// among them. An endpoint with further keys names them through the extra argument.
const std::set<std::string> kStatusKeys = {"success",    "user",      "company_group", "active_entry",
                                           "companies", "task_types", "device",        "recent_entries"};

void expect_status_response(const Answer& a, std::set<std::string> extra = {}) {
  ASSERT_EQ(a.status, 200) << a.raw;
  std::set<std::string> expected = kStatusKeys;
  expected.insert(extra.begin(), extra.end());
  EXPECT_EQ(keys_of(a.body), expected) << a.raw;
  EXPECT_EQ(a.body["success"], true);
  EXPECT_EQ(keys_of(a.body["user"]), (std::set<std::string>{"name", "email"}));
  EXPECT_EQ(keys_of(a.body["device"]), (std::set<std::string>{"last_company_id"}));
  EXPECT_TRUE(a.body["device"]["last_company_id"].is_number_integer());
  for (const json& c : a.body["companies"]) EXPECT_EQ(keys_of(c), (std::set<std::string>{"id", "company_name"}));
  for (const json& t : a.body["task_types"]) EXPECT_EQ(keys_of(t), (std::set<std::string>{"id", "task_name"}));
  if (!a.body["active_entry"].is_null()) {
    EXPECT_EQ(keys_of(a.body["active_entry"]),
              (std::set<std::string>{"id", "company_name", "task_name", "note", "elapsed_seconds"}));
  }
  for (const json& e : a.body["recent_entries"])
    EXPECT_EQ(keys_of(e), (std::set<std::string>{"id", "task_name", "company_name", "start_time", "end_time",
                                                 "full_time", "elapsed_seconds", "note"}));
}

// Without a message the wording is left open, but some text that is not empty is still required,
// since the page shows it to the user.
void expect_failure(const Answer& a, int status, const std::string& message = {}) {
  EXPECT_EQ(a.status, status) << a.raw;
  // The default is true, so a body that lacks the key fails this check as well.
  EXPECT_EQ(a.body.value("success", true), false) << a.raw;
  ASSERT_TRUE(a.body.contains("message") && a.body["message"].is_string()) << a.raw;
  EXPECT_FALSE(a.body["message"].get<std::string>().empty());
  if (!message.empty()) {
    EXPECT_EQ(a.body["message"], message);
  }
}

// Moves the service's clock through its control endpoint, so tests can measure an hour without
// waiting for it. The ASSERT ends this helper alone; the calling test carries on.
void advance_clock(const Service& s, int seconds) {
  ASSERT_EQ(s.post_raw("/__control/clock", json{{"advance_seconds", seconds}}.dump(), "application/json").status, 200);
}

TEST(LocalServiceApi, SignIn) {
  Service s;
  struct Row {
    std::string email, password;
    int status;
  };
  // The address is trimmed and compared without case, the password is taken byte for byte: one
  // trailing space turns 200 into 401.
  const Row rows[] = {
      {"demo@taruss.hu", "demo1234", 200},
      {"  DEMO@taruss.hu ", "demo1234", 200},  // trimmed, case-insensitive address
      {"demo@taruss.hu", "demo1234 ", 401},    // the password is taken as typed
      {"demo@taruss.hu", "rossz", 401},
      {"nincs@taruss.hu", "demo1234", 401},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.email + " / " + r.password);
    Answer a = s.call("login.php", {{"email", r.email}, {"password", r.password}, {"device_uuid", "d"}});
    if (r.status != 200) {
      // One text for a wrong password and for an unknown address, so the answer does not tell
      // which of the two was wrong.
      expect_failure(a, r.status, "Hibás e-mail-cím vagy jelszó.");
      EXPECT_FALSE(a.body.contains("token"));
      continue;
    }
    expect_status_response(a, {"token", "message"});
    std::string token = a.body["token"];
    // A token is 64 lower-case hexadecimal digits; find_first_not_of gives npos when no other
    // character occurs.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(a.body["user"]["name"], "Demo Felhasználó");
    EXPECT_EQ(a.body["user"]["email"], "demo@taruss.hu");
    EXPECT_EQ(a.body["active_entry"], nullptr);
    EXPECT_FALSE(a.body["task_types"].empty());
  }
}

TEST(LocalServiceApi, UnauthorizedWithoutOrWithRevokedToken) {
  Service s;
  // Two sign-ins of the same user on different devices. The first is logged out, and the second
  // serves to show that its token outlives that.
  std::string revoked = s.login();
  std::string kept = s.login("demo@taruss.hu", "demo1234", "device-2");
  ASSERT_EQ(s.call("logout.php", json::object(), revoked).status, 200);

  const char* endpoints[] = {"logout.php",       "app_start.php",  "status.php",  "heartbeat.php", "start.php",
                             "stop.php",         "update_entry.php", "agent_poll.php", "shutdown.php"};
  struct Row {
    const char* name;
    std::string token;
  };
  // The unknown token has the length and the digits of a real one, so its refusal does not come
  // from its form.
  const Row rows[] = {{"none", ""}, {"revoked", revoked}, {"unknown", std::string(64, 'a')}};
  for (const char* endpoint : endpoints)
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(endpoint) + " with " + r.name + " token");
      // The body lacks the fields that start.php and others demand with 422 once the token is
      // good; getting 401 here shows that the token is looked at first.
      expect_failure(s.call(endpoint, {{"action", "info"}}, r.token), 401);
    }
  // Logging out ends that sign-in only.
  expect_status_response(s.call("status.php", json::object(), kept));
  // A bearer header and a different body token are not trusted either.
  Answer mixed = s.post_raw("/app/timer/api/status.php", json{{"token", revoked}}.dump(), "application/json",
                            {{"Authorization", "Bearer " + kept}});
  expect_failure(mixed, 401);
  // The token alone in the header, or alone in the body, is enough.
  EXPECT_EQ(s.post_raw("/app/timer/api/status.php", "{}", "application/json", {{"Authorization", "Bearer " + kept}})
                .status,
            200);
  EXPECT_EQ(s.post_raw("/app/timer/api/status.php", json{{"token", kept}}.dump(), "application/json").status, 200);
  // The scheme's name is matched without regard to case; other schemes carry no token.
  struct Scheme {
    std::string header;
    int status;
  };
  // A space or a tab may part the scheme from the token. Without a separator, or with nothing
  // after it, the header is refused although the token itself is valid.
  const Scheme schemes[] = {{"bearer " + kept, 200},  {"BEARER " + kept, 200}, {"BeArEr\t" + kept, 200},
                            {"Basic " + kept, 401},   {"Bearer" + kept, 401},  {"bearer ", 401}};
  for (const Scheme& h : schemes) {
    // Eight characters are enough to tell the rows apart without printing a whole token.
    SCOPED_TRACE(h.header.substr(0, 8));
    EXPECT_EQ(s.post_raw("/app/timer/api/status.php", "{}", "application/json", {{"Authorization", h.header}}).status,
              h.status);
  }
}

TEST(LocalServiceApi, StartHeartbeatStopCorrect) {
  Service s;
  std::string token = s.login();
  Answer started = s.call("start.php", {{"company_id", 2}, {"task_type_id", 3}, {"note", "  jegyzet  "}}, token);
  expect_status_response(started);
  const json& active = started.body["active_entry"];
  ASSERT_TRUE(active.is_object());
  EXPECT_EQ(active["company_name"], "Szabó Építőipari Zrt.");
  EXPECT_EQ(active["task_name"], "Adóbevallás");
  EXPECT_EQ(active["note"], "jegyzet");
  EXPECT_EQ(started.body["device"]["last_company_id"], 2);
  std::int64_t id = active["id"];

  // The service's clock counts the elapsed time.
  advance_clock(s, 3599);
  Answer beat = s.call("heartbeat.php", json::object(), token);
  expect_status_response(beat);
  EXPECT_EQ(beat.body["active_entry"]["id"], id);
  EXPECT_GE(beat.body["active_entry"]["elapsed_seconds"].get<std::int64_t>(), 3599);
  expect_status_response(s.call("app_start.php", json::object(), token));

  Answer stopped = s.call("stop.php", {{"entry_id", id}}, token);
  expect_status_response(stopped, {"stopped_entry_id"});
  EXPECT_EQ(stopped.body["stopped_entry_id"], id);
  EXPECT_EQ(stopped.body["active_entry"], nullptr);
  ASSERT_EQ(stopped.body["recent_entries"].size(), 1u);
  json entry = stopped.body["recent_entries"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["note"], "jegyzet");
  EXPECT_EQ(entry["company_name"], "Szabó Építőipari Zrt.");
  std::int64_t seconds = entry["elapsed_seconds"];
  EXPECT_GE(seconds, 3599);
  EXPECT_EQ(entry["full_time"], (seconds + 30) / 60);
  EXPECT_TRUE(entry["start_time"].get<std::string>().size() >= 16);
  EXPECT_TRUE(entry["end_time"].get<std::string>().size() >= 16);

  Answer corrected = s.call("update_entry.php", {{"entry_id", id}, {"duration_minutes", 90}, {"note", " javítva "}},
                            token);
  expect_status_response(corrected);
  EXPECT_EQ(corrected.body["recent_entries"][0]["full_time"], 90);
  EXPECT_EQ(corrected.body["recent_entries"][0]["note"], "javítva");

  // The last company is the device's: another device has none yet.
  std::string other = s.login("demo@taruss.hu", "demo1234", "device-2");
  EXPECT_EQ(s.call("status.php", json::object(), other).body["device"]["last_company_id"], 0);
  EXPECT_EQ(s.call("status.php", json::object(), token).body["device"]["last_company_id"], 2);
}

TEST(LocalServiceApi, RecentEntriesAreTheLastFiveNewestFirst) {
  Service s;
  std::string token = s.login();
  std::vector<std::int64_t> ids;
  // Seven measurements for a list of five, so the two oldest, ids[0] and ids[1], have to drop out.
  for (int i = 0; i < 7; ++i) {
    Answer a = s.call("start.php", {{"company_id", 1}, {"task_type_id", 1}, {"note", ""}}, token);
    ASSERT_EQ(a.status, 200) << a.raw;
    ids.push_back(a.body["active_entry"]["id"]);
    // Puts at least a minute between one start and the next, so that newest first has a single
    // right answer.
    advance_clock(s, 60);
    // Has to come before the next round: a second start while one is running is refused with 409.
    ASSERT_EQ(s.call("stop.php", {{"entry_id", ids.back()}}, token).status, 200);
  }
  json recent = s.call("status.php", json::object(), token).body["recent_entries"];
  std::vector<std::int64_t> got;
  for (const json& e : recent) got.push_back(e["id"]);
  EXPECT_EQ(got, (std::vector<std::int64_t>{ids[6], ids[5], ids[4], ids[3], ids[2]}));
}

TEST(LocalServiceApi, CompanyGroupFilter) {
  Service s;
  std::string token = s.login();
  struct Row {
    json group;  // null: not sent
    std::string echoed;
    std::vector<std::string> companies;
  };
  // The two lists share no name, so a filter that let the other group through would show up. The
  // order within a group is checked too.
  const std::vector<std::string> regular = {"Kovács és Társa Kft.", "Szabó Építőipari Zrt.", "Nagy Könyvelőiroda Bt.",
                                            "Tóth Logisztika Kft."};
  const std::vector<std::string> occasional = {"Horváth Pékség Bt.", "Varga Virágkötészet Kft.",
                                               "Kiss Autószerviz Bt."};
  const Row rows[] = {{"regular", "regular", regular},
                      {"occasional", "occasional", occasional},
                      {nullptr, "regular", regular},
                      {"valami", "regular", regular}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.group.dump());
    json body = json::object();
    // A null row leaves the key out altogether instead of sending a JSON null, which would be a
    // different case.
    if (!r.group.is_null()) body["company_group"] = r.group;
    Answer a = s.call("status.php", body, token);
    expect_status_response(a);
    // The answer names the group that was applied, not the one asked for: "valami" comes back as
    // "regular".
    EXPECT_EQ(a.body["company_group"], r.echoed);
    std::vector<std::string> names;
    for (const json& c : a.body["companies"]) names.push_back(c["company_name"]);
    EXPECT_EQ(names, r.companies);
  }
}

TEST(LocalServiceApi, BadBodiesChangeNothing) {
  Service s;
  std::string token = s.login();
  Answer started = s.call("start.php", {{"company_id", 1}, {"task_type_id", 1}, {"note", "eredeti"}}, token);
  std::int64_t id = started.body["active_entry"]["id"];
  // Stopped before the first snapshot, because a running measurement has a growing elapsed_seconds
  // and the two snapshots could then differ without any change. It also gives the 409 row a
  // finished entry to stop again.
  ASSERT_EQ(s.call("stop.php", {{"entry_id", id}}, token).status, 200);
  json before = s.call("status.php", json::object(), token).body;
  std::string auth = "Bearer " + token;

  struct Row {
    std::string endpoint;
    std::string body;  // raw text; the token travels in the header
    int status;
  };
  const std::string entry = std::to_string(id);
  // 400 is for text that does not parse or is not an object, 422 for fields that are missing, of
  // the wrong type or out of range, 404 for an unknown entry or endpoint, and 409 for stopping
  // twice. 1441 minutes is one more than a day has. A company_group of the wrong type is refused,
  // although an unknown string falls back to the regular group.
  const Row rows[] = {
      {"status.php", "ez nem JSON", 400},
      {"start.php", "[1, 2]", 400},
      {"start.php", "null", 400},
      {"start.php", "", 400},
      {"start.php", "{\"company_id\": 1, \"task_type_id\": ", 400},
      {"start.php", R"({"company_id": "1", "task_type_id": 1})", 422},
      {"start.php", R"({"company_id": 1.5, "task_type_id": 1})", 422},
      {"start.php", R"({"company_id": true, "task_type_id": 1})", 422},
      {"start.php", R"({"company_id": 1})", 422},
      {"start.php", R"({"company_id": 1, "task_type_id": 1, "note": 5})", 422},
      {"start.php", R"({"company_id": 0, "task_type_id": 1})", 422},
      {"start.php", R"({"company_id": 999, "task_type_id": 1})", 422},
      {"start.php", R"({"company_id": 1, "task_type_id": -3})", 422},
      {"start.php", R"({"company_id": 1, "task_type_id": 1, "company_group": 7})", 422},
      {"stop.php", R"({})", 422},
      {"stop.php", R"({"entry_id": "x"})", 422},
      {"stop.php", R"({"entry_id": 99999})", 404},
      {"stop.php", "{\"entry_id\": " + entry + "}", 409},
      {"update_entry.php", "{\"entry_id\": " + entry + ", \"duration_minutes\": 1441}", 422},
      {"update_entry.php", "{\"entry_id\": " + entry + ", \"duration_minutes\": -1}", 422},
      {"update_entry.php", "{\"entry_id\": " + entry + ", \"duration_minutes\": \"10\"}", 422},
      {"update_entry.php", "{\"entry_id\": " + entry + ", \"duration_minutes\": 12.5}", 422},
      {"update_entry.php", "{\"entry_id\": " + entry + "}", 422},
      {"update_entry.php", "{\"entry_id\": " + entry + ", \"duration_minutes\": 5, \"note\": []}", 422},
      {"update_entry.php", R"({"entry_id": 99999, "duration_minutes": 5})", 404},
      {"agent_poll.php", R"({"action": "valami"})", 422},
      {"agent_poll.php", R"({"action": "poll", "running": "igen"})", 422},
      {"agent_poll.php", R"({"action": "poll", "error": 1})", 422},
      {"login.php", R"({"email": "demo@taruss.hu"})", 422},
      {"login.php", R"({"email": 5, "password": "demo1234"})", 422},
      {"nincs.php", R"({})", 404},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.endpoint + " " + r.body);
    // The token goes in the header because some of these bodies could not carry it: they are no
    // objects, or no JSON at all.
    expect_failure(s.post_raw("/app/timer/api/" + r.endpoint, r.body, "application/json", {{"Authorization", auth}}),
                   r.status);
  }
  json after = s.call("status.php", json::object(), token).body;
  // Compares the full state. A start that slipped through would show as active_entry, and a
  // correction as another full_time or note in recent_entries.
  EXPECT_EQ(after, before);
}

TEST(LocalServiceApi, RefusalsOfTheMeasurementRules) {
  Service s;
  std::string token = s.login();
  Answer first = s.call("start.php", {{"company_id", 1}, {"task_type_id", 1}}, token);
  ASSERT_EQ(first.status, 200) << first.raw;
  std::int64_t running = first.body["active_entry"]["id"];
  // One running measurement per user, also from another device.
  std::string other = s.login("demo@taruss.hu", "demo1234", "device-2");
  // The second device signs in as the same user, so the refusal shows that the limit is per user
  // and not per sign-in. The other company makes no difference.
  expect_failure(s.call("start.php", {{"company_id", 2}, {"task_type_id", 1}}, other), 409);
  // A running measurement has no final duration to correct, so it is refused with 409 until it has
  // been stopped.
  expect_failure(s.call("update_entry.php", {{"entry_id", running}, {"duration_minutes", 5}}, token), 409);
  // Another user can neither stop nor correct it.
  ASSERT_EQ(s.post_raw("/__control/users",
                       json{{"email", "masik@taruss.hu"}, {"password", "masik-jelszo"}, {"name", "Másik"}}.dump(),
                       "application/json")
                .status,
            200);
  std::string stranger = s.login("masik@taruss.hu", "masik-jelszo");
  // The same status as for an entry that does not exist, so a stranger cannot learn from it that
  // the entry is there.
  expect_failure(s.call("stop.php", {{"entry_id", running}}, stranger), 404);
  // The refused calls have left the measurement running under its first id.
  EXPECT_EQ(s.call("status.php", json::object(), token).body["active_entry"]["id"], running);
}

TEST(LocalServiceApi, ShutdownBeaconAsPlainText) {
  Service s;
  std::string token = s.login();
  // Sent without an Authorization header and as plain text, so the service has to read the body as
  // JSON whatever its content type says and take the token from there.
  Answer a = s.post_raw("/app/timer/api/shutdown.php", json{{"token", token}}.dump(), "text/plain;charset=UTF-8");
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["success"], true);
  // The service's own record of the request tells how the token arrived, which the 200 alone does
  // not: not as a bearer, but in the body, and valid.
  json seen = s.get("/__control/requests?endpoint=shutdown.php").body;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["bearer"], false);
  EXPECT_EQ(seen[0]["token_in_body"], true);
  EXPECT_EQ(seen[0]["token_valid"], true);
  EXPECT_EQ(seen[0]["content_type"], "text/plain;charset=UTF-8");
}

TEST(LocalServiceApi, CorsPreflight) {
  Service s({"--test-control", "--allow-origin", "http://127.0.0.1:5173"});
  struct Row {
    std::string origin;
    bool allowed;
  };
  const Row rows[] = {
      {"taruss://localhost", true},      {"http://taruss.localhost", true},    {"http://127.0.0.1:5173", true},
      {"https://idegen.example", false}, {"http://taruss.localhost.evil", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.origin);
    httplib::Headers headers = {{"Origin", r.origin},
                                {"Access-Control-Request-Method", "POST"},
                                {"Access-Control-Request-Headers", "content-type,authorization"}};
    auto pre = s.client()->Options("/app/timer/api/status.php", headers);
    ASSERT_TRUE(pre);
    auto post = s.client()->Post("/app/timer/api/status.php", {{"Origin", r.origin}}, "{}", "application/json");
    ASSERT_TRUE(post);
    if (!r.allowed) {
      EXPECT_GE(pre->status, 400);
      EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
      EXPECT_FALSE(post->has_header("Access-Control-Allow-Origin"));
      continue;
    }
    EXPECT_EQ(pre->status, 204);
    EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), r.origin);
    EXPECT_NE(pre->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
    std::string allowed = pre->get_header_value("Access-Control-Allow-Headers");
    EXPECT_NE(allowed.find("Content-Type"), std::string::npos);
    EXPECT_NE(allowed.find("Authorization"), std::string::npos);
    // Failures carry the header too, so that the page can read the message.
    EXPECT_EQ(post->status, 401);
    EXPECT_EQ(post->get_header_value("Access-Control-Allow-Origin"), r.origin);
  }
}

}  // namespace
}  // namespace lstest

namespace lstest {
namespace {

TEST(LocalServiceApi, OddBodiesNeverBringItDown) {
  Service s;
  std::string token = s.login();
  // The brackets are balanced, so it is the depth that is tried and not a missing end. A parser
  // that calls itself for each level could run out of stack here. The second text is an object, so
  // it cannot be refused merely for being an array.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string deep_field = "{\"note\": " + std::string(50000, '[') + std::string(50000, ']') + "}";
  struct Row {
    std::string name, body;
    int status;
    std::vector<std::string> only = {};  // empty: every endpoint
  };
  // 1e400 is beyond a double and fails while parsing, hence 400. 18446744073709551615 is 2^64 - 1:
  // it parses as an unsigned number but does not fit a signed 64-bit id, hence 422, and just from
  // the endpoints that read such fields. The binary row gives its length because the zero byte
  // would otherwise end the text. The oversized note is 2 MiB of letters.
  const Row rows[] = {
      {"binary", std::string("\xff\xfe\x00\x01", 4), 400},
      {"deep array", deep, 400},
      {"deep field", deep_field, 400},
      {"invalid UTF-8 in a string", "{\"note\": \"\xc3\x28\"}", 400},
      {"huge number", R"({"company_id": 1e400, "task_type_id": 1, "entry_id": 1e400})", 400},
      {"too large for an id", R"({"company_id": 18446744073709551615, "task_type_id": 1,
         "entry_id": 18446744073709551615, "duration_minutes": 18446744073709551615})",
       422, {"start.php", "stop.php", "update_entry.php"}},
      {"oversized", "{\"note\": \"" + std::string(2 << 20, 'a') + "\"}", 413},
  };
  const char* endpoints[] = {"login.php",        "logout.php",     "app_start.php", "status.php",
                             "heartbeat.php",    "start.php",      "stop.php",      "update_entry.php",
                             "agent_poll.php",   "shutdown.php"};
  for (const Row& r : rows)
    for (const std::string endpoint : endpoints) {
      if (!r.only.empty() && std::find(r.only.begin(), r.only.end(), endpoint) == r.only.end()) continue;
      SCOPED_TRACE(r.name + " to " + endpoint);
      // logout.php gets the real token as well. Its body is refused before the sign-in is ended,
      // so the same token still serves the later rows and the last status call.
      Answer a = s.post_raw("/app/timer/api/" + endpoint, r.body, "application/json",
                            {{"Authorization", "Bearer " + token}});
      EXPECT_EQ(a.status, r.status);
    }
  // Also what was recorded of them can be read back.
  EXPECT_EQ(s.get("/__control/requests").status, 200);
  Answer still = s.call("status.php", json::object(), token);
  EXPECT_EQ(still.status, 200);
  // Several bodies went to start.php with a valid token; null here shows that none of them began a
  // measurement.
  EXPECT_EQ(still.body["active_entry"], nullptr);
}

}  // namespace
}  // namespace lstest
