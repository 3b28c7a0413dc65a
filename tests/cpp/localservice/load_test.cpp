// Many clients at once, and what the service writes to its log and file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "harness.h"

namespace lstest {
namespace {

// Runs a query that answers one integer.
std::int64_t count(const std::string& db, const char* sql, const std::string& email) {
  sqlite3* raw = nullptr;
  // Stays -1 when the database cannot be opened or the query fails, so a failure is not mistaken
  // for a count of zero.
  std::int64_t n = -1;
  // Read-only, so that counting neither creates a missing file nor changes the one the running
  // service uses.
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, email.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
    }
    // Finalizing comes before closing, since SQLite refuses to close a connection with an open
    // statement. After a failed prepare the pointer is null, which finalize accepts.
    sqlite3_finalize(st);
  }
  // Needed after a failed open too, because SQLite usually hands back a handle even then.
  sqlite3_close(raw);
  return n;
}

// An entry without an end time is still running. COUNT gives a row even for an unknown address, so
// that case answers 0 and not -1.
constexpr const char* kClosed =
    "SELECT COUNT(*) FROM entries e JOIN users u ON u.id = e.user_id WHERE u.email = ? AND e.end_time IS NOT NULL";
constexpr const char* kRunning =
    "SELECT COUNT(*) FROM entries e JOIN users u ON u.id = e.user_id WHERE u.email = ? AND e.end_time IS NULL";

TEST(LocalServiceLoad, ConcurrentClientsLoseAndDoubleNothing) {
  Service s;
  constexpr int kClients = 16;
  constexpr int kRounds = 12;  // start, heartbeat, status, stop: with sign-in and a last status, 50 requests
  // The accounts are made before the threads start, one for each client, so no client's running
  // entry gets in another's way.
  for (int c = 0; c < kClients; ++c)
    ASSERT_EQ(s.post_raw("/__control/users",
                         json{{"email", "terhelés" + std::to_string(c) + "@taruss.hu"},
                              {"password", "jelszo-" + std::to_string(c)},
                              {"name", "Terhelés " + std::to_string(c)}}
                             .dump(),
                         "application/json")
                  .status,
              200);

  std::atomic<int> errors{0};
  std::mutex mutex;
  // A multiset keeps repeated ids, so an entry reported as stopped twice can be noticed
  // afterwards.
  std::multiset<std::int64_t> stopped;
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      auto http = s.client();
      http->set_keep_alive(c % 2 == 0);  // half keep their connection, half reconnect
      // A failed call is counted and gives an empty object, so the lookups below fall back to
      // their defaults and the thread carries on.
      auto call = [&](const char* endpoint, json body, const std::string& token) -> json {
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        auto r = http->Post((std::string("/app/timer/api/") + endpoint).c_str(), headers, body.dump(),
                            "application/json");
        if (!r || r->status != 200) {
          ++errors;
          return json::object();
        }
        return json::parse(r->body, nullptr, false);
      };
      go.arrive_and_wait();
      json login = call("login.php",
                        {{"email", "terhelés" + std::to_string(c) + "@taruss.hu"},
                         {"password", "jelszo-" + std::to_string(c)},
                         {"device_uuid", "d" + std::to_string(c)}},
                        "");
      std::string token = login.value("token", "");
      for (int round = 0; round < kRounds; ++round) {
        // The twelve rounds go through companies 1 to 4 three times.
        json started = call("start.php", {{"company_id", 1 + round % 4}, {"task_type_id", 1}}, token);
        std::int64_t id = started.value("/active_entry/id"_json_pointer, std::int64_t(0));
        call("heartbeat.php", json::object(), token);
        call("status.php", json::object(), token);
        json done = call("stop.php", {{"entry_id", id}}, token);
        // Taken after the requests of the round, so the threads wait for each other just while
        // inserting and the load stays parallel.
        std::lock_guard lock(mutex);
        stopped.insert(done.value("stopped_entry_id", std::int64_t(0)));
      }
      call("status.php", json::object(), token);
    });
  for (auto& t : clients) t.join();

  EXPECT_EQ(errors.load(), 0);
  // 16 clients with 12 rounds each make 192 stops.
  EXPECT_EQ(stopped.size(), std::size_t(kClients * kRounds));
  // Copying into a set drops repeats, so equal sizes mean that no id came back twice.
  EXPECT_EQ(std::set<std::int64_t>(stopped.begin(), stopped.end()).size(), stopped.size());
  // Zero stands for a stop whose answer named no entry.
  EXPECT_EQ(stopped.count(0), 0u);
  for (int c = 0; c < kClients; ++c) {
    std::string email = "terhelés" + std::to_string(c) + "@taruss.hu";
    SCOPED_TRACE(email);
    // The database has to agree with the answers: twelve closed entries for each user and none
    // left running.
    EXPECT_EQ(count(s.db, kClosed, email), kRounds);
    EXPECT_EQ(count(s.db, kRunning, email), 0);
  }
}

TEST(LocalServiceLoad, SimultaneousStartsOfOneUserStartOnce) {
  Service s;
  std::string token = s.login();
  constexpr int kClients = 16;
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&] {
      go.arrive_and_wait();
      // The threads share one token, so the sixteen starts compete for the same user's single
      // running entry.
      Answer a = s.call("start.php", {{"company_id", 1}, {"task_type_id", 1}}, token);
      if (a.status == 200) ++ok;
      else if (a.status == 409) ++refused;
      else ++other;
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), kClients - 1);
  EXPECT_EQ(other.load(), 0);
  // Checks the stored rows as well, since a single 200 alone would not rule out a second running
  // entry.
  EXPECT_EQ(count(s.db, kRunning, "demo@taruss.hu"), 1);
}

TEST(LocalServiceSecrets, PasswordsAndTokensStayOutOfLogAndFile) {
  Service s;
  const std::string password = "Titkos-Jelszo-42";
  const std::string wrong = "Rossz-Jelszo-99";
  Output added = s.tool({"add-user", "titok@taruss.hu", password, "Titok Tamás"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  std::vector<std::string> tokens = {s.login("titok@taruss.hu", password), s.login()};
  // The wrong password has to reach the service too, as a failed sign-in could log what was typed.
  s.call("login.php", {{"email", "titok@taruss.hu"}, {"password", wrong}});
  for (const std::string& token : tokens) {
    s.call("status.php", json::object(), token);
    s.call("start.php", {{"company_id", "x"}}, token);  // a refusal, too
    // Here the token travels in the body and not as an argument of the call, another way it could
    // get into the log.
    s.post_raw("/app/timer/api/shutdown.php", json{{"token", token}}.dump(), "text/plain;charset=UTF-8");
  }
  s.call("logout.php", json::object(), tokens[0]);
  // Recent writes may still be in the write-ahead log, so both files are read, and before the
  // stop, because closing the last connection normally merges and removes it.
  std::string db_bytes = read_text(s.db) + read_text(s.db + "-wal");
  Output log = s.stop();
  // Without this an empty log would pass the search below while proving nothing.
  ASSERT_NE(log.err.find("POST /app/timer/api/login.php"), std::string::npos);  // the log is there

  struct Row {
    std::string name, text;
  };
  std::vector<Row> places = {{"stdout", log.out}, {"stderr", log.err}, {"add-user output", added.out + added.err},
                             {"database", db_bytes}};
  std::vector<std::string> secrets = {password, wrong};
  secrets.insert(secrets.end(), tokens.begin(), tokens.end());
  for (const Row& place : places)
    for (const std::string& secret : secrets) {
      // An empty text is found at position 0 of every string, so a missing token would otherwise
      // be reported as a leak.
      ASSERT_FALSE(secret.empty());
      // The message names the place and not the secret, which keeps the secret out of the test's
      // own output.
      EXPECT_EQ(place.text.find(secret), std::string::npos) << "a secret in the " << place.name;
    }
}

}  // namespace
}  // namespace lstest
