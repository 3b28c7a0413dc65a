// The service's data: one SQLite file in WAL mode, so that the command-line
// subcommands can change the queue while `serve` runs on the same file.
// Every statement is prepared and bound; no SQL text is ever built from input.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace localservice {

struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct SqliteFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using DbHandle = std::unique_ptr<sqlite3, SqliteClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;

struct Store {
  DbHandle db;
  // One connection shared by the server's worker threads; every request
  // holds this for its whole read-modify-answer step, so that two requests
  // of one user never interleave (no doubled or lost measurement).
  std::mutex mutex;
  // Seconds added to the wall clock: the test-control interface moves the
  // service's clock forward instead of tests waiting.
  std::atomic<std::int64_t> clock_offset{0};
};

// A failure that the HTTP layer answers with this status and Hungarian text.
struct Failure {
  int status;
  std::string message;
};

template <class T>
using Result = std::expected<T, Failure>;

std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& path);
// Creates the companies and task types when there are none, and the demo
// user when it is missing, so that a newcomer can sign in at once.
std::expected<void, std::string> seed_demo_data(Store& store);

inline constexpr const char* demo_email = "demo@taruss.hu";
inline constexpr const char* demo_password = "demo1234";
inline constexpr const char* demo_name = "Demo Felhasználó";

// Operations that take a Session (and user_by_email, issue_token) expect the
// caller to hold store.mutex for the whole request; those that take an e-mail
// address are whole commands of their own and take it themselves.

std::int64_t service_now(const Store& store);
std::string format_time(std::int64_t unix_seconds);

std::string hash_password(const std::string& password);
bool verify_password(const std::string& hash, const std::string& password);

struct UserRow {
  std::int64_t id;
  std::string email;
  std::string name;
  std::string password_hash;
};

Result<std::int64_t> add_user(Store& store, const std::string& email, const std::string& password,
                              const std::string& name);
Result<UserRow> user_by_email(Store& store, const std::string& email);

// A signed-in session: the token's user and the device it was issued to.
struct Session {
  std::int64_t user_id;
  std::int64_t device_id;
};

struct DeviceInfo {
  std::string uuid;
  std::string name;
  std::string app_version;
};

// Records the device and answers the new token's text (never stored as such).
Result<std::string> issue_token(Store& store, std::int64_t user_id, const DeviceInfo& device);
Result<Session> session_by_token(Store& store, const std::string& token);
Result<void> revoke_token(Store& store, const std::string& token);

enum class DeviceEvent { app_start, heartbeat, shutdown };
Result<void> record_device_event(Store& store, std::int64_t device_id, DeviceEvent event);

// The complete status response for the user on the device, companies of the
// group ("occasional" or else regular).
Result<nlohmann::json> build_status(Store& store, const Session& session, bool occasional);

Result<void> start_entry(Store& store, const Session& session, std::int64_t company_id,
                         std::int64_t task_type_id, const std::string& note);
Result<std::int64_t> stop_entry(Store& store, const Session& session, std::int64_t entry_id);
Result<void> correct_entry(Store& store, const Session& session, std::int64_t entry_id,
                           std::int64_t minutes, const std::string& note);

// The assistant queue.
Result<void> set_offered(Store& store, const std::string& email, bool offered);
Result<bool> is_offered(Store& store, std::int64_t user_id);
Result<void> queue_add(Store& store, const std::string& email, const std::string& item);
Result<void> queue_remove(Store& store, const std::string& email, const std::string& item);
Result<std::vector<std::string>> queue_items(Store& store, std::int64_t user_id);
Result<std::vector<std::string>> queue_items_of(Store& store, const std::string& email);

struct AgentReport {
  std::string action;
  std::string error;
  bool running = false;
  std::optional<std::string> detail;
};
Result<void> add_report(Store& store, const Session& session, const AgentReport& report);
// Every report received, oldest first, one JSON object each.
Result<std::vector<nlohmann::json>> all_reports(Store& store);

}  // namespace localservice
