#include "localservice/store.h"

#include <sodium.h>

#include <ctime>
#include <variant>

namespace localservice {
namespace {

using json = nlohmann::json;

// Each statement is IF NOT EXISTS, so running the schema on an existing database keeps its rows,
// but a changed column here does not reach a table that is already there. Times are unix seconds,
// while full_time is in minutes. A NULL end_time marks a running entry and a NULL revoked_at a
// live token. The index one_running_entry covers just the rows without an end_time, so a user can
// have many finished entries but one running.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  name TEXT NOT NULL,
  password_hash TEXT NOT NULL,
  agent_offered INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS devices (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_uuid TEXT NOT NULL,
  device_name TEXT NOT NULL DEFAULT '',
  app_version TEXT NOT NULL DEFAULT '',
  last_company_id INTEGER NOT NULL DEFAULT 0,
  last_login_at INTEGER,
  last_app_start_at INTEGER,
  last_heartbeat_at INTEGER,
  heartbeat_count INTEGER NOT NULL DEFAULT 0,
  last_shutdown_at INTEGER,
  UNIQUE (user_id, device_uuid)
);
CREATE TABLE IF NOT EXISTS tokens (
  token_hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id INTEGER NOT NULL REFERENCES devices(id),
  created_at INTEGER NOT NULL,
  revoked_at INTEGER
);
CREATE TABLE IF NOT EXISTS companies (
  id INTEGER PRIMARY KEY,
  company_name TEXT NOT NULL,
  company_group TEXT NOT NULL CHECK (company_group IN ('regular', 'occasional')),
  sort_order INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS task_types (
  id INTEGER PRIMARY KEY,
  task_name TEXT NOT NULL,
  sort_order INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS entries (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id INTEGER NOT NULL REFERENCES devices(id),
  company_id INTEGER NOT NULL REFERENCES companies(id),
  task_type_id INTEGER NOT NULL REFERENCES task_types(id),
  note TEXT NOT NULL DEFAULT '',
  start_time INTEGER NOT NULL,
  end_time INTEGER,
  full_time INTEGER
);
CREATE UNIQUE INDEX IF NOT EXISTS one_running_entry ON entries(user_id) WHERE end_time IS NULL;
CREATE INDEX IF NOT EXISTS entries_by_end ON entries(user_id, end_time);
CREATE TABLE IF NOT EXISTS agent_queue (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  item TEXT NOT NULL,
  UNIQUE (user_id, item)
);
CREATE TABLE IF NOT EXISTS agent_reports (
  id INTEGER PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id),
  device_id INTEGER NOT NULL REFERENCES devices(id),
  received_at INTEGER NOT NULL,
  action TEXT NOT NULL,
  error TEXT NOT NULL,
  running INTEGER NOT NULL,
  detail TEXT
);
)sql";

// The one answer for database and hashing trouble; SQLite's own error text is not passed on to the
// caller.
const Failure kInternal{500, "Belső szerverhiba."};

using Value = std::variant<std::nullptr_t, std::int64_t, std::string, std::vector<unsigned char>>;

// Compiles the statement and binds the values to its placeholders in order. A value too many fails
// the bind and gives kInternal, but a value too few goes unnoticed, because SQLite reads an
// unbound placeholder as NULL.
Result<Stmt> prepare(Store& store, const char* sql, std::initializer_list<Value> values) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(store.db.get(), sql, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(kInternal);
  // Wrapped before the first bind, so the early return below does not leave a bare statement
  // handle behind.
  Stmt st(raw);
  // SQLite numbers placeholders from 1, not 0.
  int index = 1;
  for (const Value& v : values) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(raw, index);
    } else if (auto* i = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(raw, index, *i);
    } else if (auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite take its own copy. The values live in the caller's
      // initializer list, which is gone by the time the statement is stepped. An empty string is
      // bound as '' and not as NULL, which the NOT NULL columns rely on.
      rc = sqlite3_bind_text(raw, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    } else {
      const auto& b = std::get<std::vector<unsigned char>>(v);
      rc = sqlite3_bind_blob(raw, index, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(kInternal);
    ++index;
  }
  return st;
}

// Runs a statement that returns no rows.
Result<void> run(Store& store, const char* sql, std::initializer_list<Value> values) {
  auto st = prepare(store, sql, values);
  if (!st) return std::unexpected(st.error());
  int rc = sqlite3_step(st->get());
  // SQLITE_ROW counts as success too, since a statement that yields a row has not failed.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(kInternal);
  return {};
}

// Reads NULL as an empty string; use column_json() where the two must stay apart. The text is
// fetched before its byte count, because the fetch may convert the value and so change its length.
std::string column_text(sqlite3_stmt* st, int col) {
  const unsigned char* text = sqlite3_column_text(st, col);
  return text ? std::string(reinterpret_cast<const char*>(text), sqlite3_column_bytes(st, col)) : std::string();
}

// Keeps NULL as a JSON null instead of the 0 or empty string that the plain column readers would
// give.
json column_json(sqlite3_stmt* st, int col, bool as_text) {
  if (sqlite3_column_type(st, col) == SQLITE_NULL) return nullptr;
  if (as_text) return column_text(st, col);
  return sqlite3_column_int64(st, col);
}

// A transaction that rolls back unless committed, so an early return leaves
// nothing half-written.
struct Transaction {
  Store& store;
  bool done = false;
  explicit Transaction(Store& s) : store(s) {}
  // IMMEDIATE takes the write lock at the start, so what a function checks inside the transaction
  // cannot be changed by another process before it writes. Waiting for that lock also happens here
  // and not halfway through.
  Result<void> begin() { return run(store, "BEGIN IMMEDIATE", {}); }
  Result<void> commit() {
    auto r = run(store, "COMMIT", {});
    // Set only after a successful COMMIT, so a failed one is still rolled back by the destructor.
    if (r) done = true;
    return r;
  }
  ~Transaction() {
    // Also runs when begin() failed; SQLite then reports that no transaction is active, and that
    // result is ignored on purpose of the cleanup being harmless.
    if (!done) sqlite3_exec(store.db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
};

// The hash has no key and no salt, so the same token gives the same bytes each time and can be
// found by an equality lookup on the primary key. That suits long random tokens; passwords go
// through hash_password() instead.
std::vector<unsigned char> token_hash(const std::string& token) {
  std::vector<unsigned char> out(crypto_generichash_BYTES);
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return out;
}

// The email column is declared NOCASE, so ASCII letters match in either case. Takes no lock,
// because its callers already hold store.mutex.
Result<std::int64_t> user_id_by_email(Store& store, const std::string& email) {
  auto st = prepare(store, "SELECT id FROM users WHERE email = ?", {email});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::unexpected(Failure{404, "Nincs ilyen felhasználó: " + email});
  return sqlite3_column_int64(st->get(), 0);
}

}  // namespace

// The clock used for the times stored here. clock_offset is in seconds and may move the result
// backwards as well as forwards, so code that subtracts two of these times must expect a negative
// difference.
std::int64_t service_now(const Store& store) {
  return static_cast<std::int64_t>(std::time(nullptr)) + store.clock_offset.load();
}

// Gives local time in the time zone of the process, not UTC. It uses localtime_r because localtime
// would share one static buffer between threads.
std::string format_time(std::int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Answers an empty string when hashing fails, for instance for want of memory, so callers must
// test for that before storing it. The result holds the salt and the cost settings next to the
// hash, which is why verify_password() needs nothing else.
std::string hash_password(const std::string& password) {
  // Interactive cost, with a quarter of the memory: this stand-in signs in
  // many test users at once and must not need gigabytes for it.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE / 4) != 0)
    return {};
  return out;
}

// An empty hash matches no password, so the failure value of hash_password() can never sign anyone
// in.
bool verify_password(const std::string& hash, const std::string& password) {
  return !hash.empty() && crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

// Opens or creates the database and prepares it for use. On any failure the caller gets a message
// and no store.
std::expected<std::unique_ptr<Store>, std::string> open_store(const std::string& path) {
  // libsodium answers 1 when it was already started, so only a negative value is an error.
  if (sodium_init() < 0) return std::unexpected(std::string("A libsodium nem indult el."));
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  auto store = std::make_unique<Store>();
  // Handed over before rc is checked, because SQLite usually gives back a handle even when opening
  // fails, and that handle has to be closed too.
  store->db.reset(raw);
  if (rc != SQLITE_OK)
    return std::unexpected("Az adatbázis nem nyitható meg (" + path + "): " + sqlite3_errstr(rc));
  // Other processes (the queue subcommands) may hold the write lock briefly.
  sqlite3_busy_timeout(raw, 5000);
  char* err = nullptr;
  // Foreign keys are off by default and are a setting of the connection, so they must be switched
  // on at each open or the REFERENCES clauses would not be enforced. WAL lets readers go on while
  // another process writes.
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL", kSchema}) {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string text = err ? err : "ismeretlen hiba";
      sqlite3_free(err);
      return std::unexpected("Az adatbázis nem készíthető elő (" + path + "): " + text);
    }
  }
  return store;
}

// Fills in the catalogue and the demo user, each only if it is absent, so repeated calls add
// nothing. Companies stand for the whole catalogue: once there is one company, the task types are
// not added either. Both lists are written in one transaction, so a failed run leaves neither.
std::expected<void, std::string> seed_demo_data(Store& store) {
  const std::string fail = "A demó adatok nem írhatók.";
  std::lock_guard lock(store.mutex);
  auto count = prepare(store, "SELECT COUNT(*) FROM companies", {});
  if (!count || sqlite3_step(count->get()) != SQLITE_ROW) return std::unexpected(fail);
  bool has_catalog = sqlite3_column_int64(count->get(), 0) > 0;
  bool has_demo = user_id_by_email(store, demo_email).has_value();
  if (has_catalog && has_demo) return {};

  struct Company {
    const char* name;
    const char* group;
  };
  static const Company companies[] = {
      {"Kovács és Társa Kft.", "regular"},   {"Szabó Építőipari Zrt.", "regular"},
      {"Nagy Könyvelőiroda Bt.", "regular"}, {"Tóth Logisztika Kft.", "regular"},
      {"Horváth Pékség Bt.", "occasional"},  {"Varga Virágkötészet Kft.", "occasional"},
      {"Kiss Autószerviz Bt.", "occasional"},
  };
  static const char* tasks[] = {"Könyvelés", "Bérszámfejtés", "Adóbevallás", "Tanácsadás", "Adminisztráció"};

  Transaction tx(store);
  if (!tx.begin()) return std::unexpected(fail);
  if (!has_catalog) {
    std::int64_t order = 1;
    for (const Company& c : companies)
      if (!run(store, "INSERT INTO companies (company_name, company_group, sort_order) VALUES (?, ?, ?)",
               {std::string(c.name), std::string(c.group), order++}))
        return std::unexpected(fail);
    // Task types are numbered on their own, from 1 again.
    order = 1;
    for (const char* t : tasks)
      if (!run(store, "INSERT INTO task_types (task_name, sort_order) VALUES (?, ?)", {std::string(t), order++}))
        return std::unexpected(fail);
  }
  if (!has_demo) {
    std::string hash = hash_password(demo_password);
    if (hash.empty() || !run(store, "INSERT INTO users (email, name, password_hash) VALUES (?, ?, ?)",
                             {std::string(demo_email), std::string(demo_name), hash}))
      return std::unexpected(fail);
  }
  if (!tx.commit()) return std::unexpected(fail);
  return {};
}

// Creates a user and answers the new row id. An address that differs from a stored one only in
// ASCII case counts as taken, since the UNIQUE column is NOCASE.
Result<std::int64_t> add_user(Store& store, const std::string& email, const std::string& password,
                              const std::string& name) {
  // Hashing is slow by design, so it is done before the lock is taken and does not hold up other
  // users of the store.
  std::string hash = hash_password(password);
  if (hash.empty()) return std::unexpected(kInternal);
  std::lock_guard lock(store.mutex);
  auto st = prepare(store, "INSERT INTO users (email, name, password_hash) VALUES (?, ?, ?)", {email, name, hash});
  if (!st) return std::unexpected(st.error());
  int rc = sqlite3_step(st->get());
  if (rc == SQLITE_CONSTRAINT) return std::unexpected(Failure{409, "Ez az e-mail-cím már foglalt: " + email});
  if (rc != SQLITE_DONE) return std::unexpected(kInternal);
  // The row id belongs to the connection, so it must be read while the lock is still held; another
  // insert would replace it.
  return sqlite3_last_insert_rowid(store.db.get());
}

Result<UserRow> user_by_email(Store& store, const std::string& email) {
  auto st = prepare(store, "SELECT id, email, name, password_hash FROM users WHERE email = ?", {email});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::unexpected(Failure{404, "Nincs ilyen felhasználó."});
  return UserRow{sqlite3_column_int64(st->get(), 0), column_text(st->get(), 1), column_text(st->get(), 2),
                 column_text(st->get(), 3)};
}

// Registers the device and creates a token for it in one transaction, so no token exists without
// its device row. Signing in again with the same device_uuid updates that row and keeps its
// last_company_id and heartbeat count. Earlier tokens of the device stay valid.
Result<std::string> issue_token(Store& store, std::int64_t user_id, const DeviceInfo& device) {
  std::int64_t now = service_now(store);
  Transaction tx(store);
  if (auto r = tx.begin(); !r) return std::unexpected(r.error());
  auto up = run(store,
                "INSERT INTO devices (user_id, device_uuid, device_name, app_version, last_login_at) "
                "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, device_uuid) DO UPDATE SET "
                "device_name = excluded.device_name, app_version = excluded.app_version, "
                "last_login_at = excluded.last_login_at",
                {user_id, device.uuid, device.name, device.app_version, now});
  if (!up) return std::unexpected(up.error());
  // The id is looked up because the upsert may have updated an existing row, and
  // sqlite3_last_insert_rowid() does not report that case.
  auto st = prepare(store, "SELECT id FROM devices WHERE user_id = ? AND device_uuid = ?", {user_id, device.uuid});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::unexpected(kInternal);
  std::int64_t device_id = sqlite3_column_int64(st->get(), 0);

  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  // Two hex digits for each byte and a closing zero: 32 bytes need 65 characters, giving a token
  // of 64.
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  std::string token = hex;
  sodium_memzero(raw, sizeof raw);
  // The table gets the hash alone. The plain token exists just in the answer to this call and
  // cannot be read back later.
  auto ins = run(store, "INSERT INTO tokens (token_hash, user_id, device_id, created_at) VALUES (?, ?, ?, ?)",
                 {token_hash(token), user_id, device_id, now});
  if (!ins) return std::unexpected(ins.error());
  if (auto r = tx.commit(); !r) return std::unexpected(r.error());
  return token;
}

// Hashes the token and looks for a row that is not revoked. Unknown and revoked tokens get the
// same 401. The age of a token plays no part; revoke_token() is what ends it.
Result<Session> session_by_token(Store& store, const std::string& token) {
  auto st = prepare(store, "SELECT user_id, device_id FROM tokens WHERE token_hash = ? AND revoked_at IS NULL",
                    {token_hash(token)});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW)
    return std::unexpected(Failure{401, "Lejárt vagy érvénytelen bejelentkezés. Jelentkezz be újra."});
  return Session{sqlite3_column_int64(st->get(), 0), sqlite3_column_int64(st->get(), 1)};
}

// An unknown or already revoked token changes no row and still counts as success, so signing out
// twice is fine and the first revoked_at is kept.
Result<void> revoke_token(Store& store, const std::string& token) {
  return run(store, "UPDATE tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
             {service_now(store), token_hash(token)});
}

// Stamps the device with the time of the event. An id without a row updates nothing and is not an
// error.
Result<void> record_device_event(Store& store, std::int64_t device_id, DeviceEvent event) {
  std::int64_t now = service_now(store);
  switch (event) {
    case DeviceEvent::app_start:
      return run(store, "UPDATE devices SET last_app_start_at = ? WHERE id = ?", {now, device_id});
    case DeviceEvent::heartbeat:
      return run(store,
                 "UPDATE devices SET last_heartbeat_at = ?, heartbeat_count = heartbeat_count + 1 WHERE id = ?",
                 {now, device_id});
    case DeviceEvent::shutdown:
      return run(store, "UPDATE devices SET last_shutdown_at = ? WHERE id = ?", {now, device_id});
  }
  // Reached only if event holds a value outside the cases above.
  return std::unexpected(kInternal);
}

Result<nlohmann::json> build_status(Store& store, const Session& session, bool occasional) {
  std::int64_t now = service_now(store);
  json status = {{"success", true}, {"company_group", occasional ? "occasional" : "regular"}};

  auto user = prepare(store, "SELECT name, email FROM users WHERE id = ?", {session.user_id});
  if (!user) return std::unexpected(user.error());
  if (sqlite3_step(user->get()) != SQLITE_ROW) return std::unexpected(kInternal);
  status["user"] = {{"name", column_text(user->get(), 0)}, {"email", column_text(user->get(), 1)}};

  auto active = prepare(store,
                        "SELECT e.id, c.company_name, t.task_name, e.start_time, e.note FROM entries e "
                        "JOIN companies c ON c.id = e.company_id JOIN task_types t ON t.id = e.task_type_id "
                        "WHERE e.user_id = ? AND e.end_time IS NULL",
                        {session.user_id});
  if (!active) return std::unexpected(active.error());
  if (sqlite3_step(active->get()) == SQLITE_ROW) {
    std::int64_t elapsed = now - sqlite3_column_int64(active->get(), 3);
    status["active_entry"] = {{"id", sqlite3_column_int64(active->get(), 0)},
                              {"company_name", column_text(active->get(), 1)},
                              {"task_name", column_text(active->get(), 2)},
                              {"note", column_json(active->get(), 4, true)},
                              {"elapsed_seconds", elapsed < 0 ? 0 : elapsed}};
  } else {
    status["active_entry"] = nullptr;
  }

  auto companies = prepare(store,
                           "SELECT id, company_name FROM companies WHERE company_group = ? ORDER BY sort_order, id",
                           {std::string(occasional ? "occasional" : "regular")});
  if (!companies) return std::unexpected(companies.error());
  status["companies"] = json::array();
  while (sqlite3_step(companies->get()) == SQLITE_ROW)
    status["companies"].push_back(
        {{"id", sqlite3_column_int64(companies->get(), 0)}, {"company_name", column_text(companies->get(), 1)}});

  auto tasks = prepare(store, "SELECT id, task_name FROM task_types ORDER BY sort_order, id", {});
  if (!tasks) return std::unexpected(tasks.error());
  status["task_types"] = json::array();
  while (sqlite3_step(tasks->get()) == SQLITE_ROW)
    status["task_types"].push_back(
        {{"id", sqlite3_column_int64(tasks->get(), 0)}, {"task_name", column_text(tasks->get(), 1)}});

  auto device = prepare(store, "SELECT last_company_id FROM devices WHERE id = ?", {session.device_id});
  if (!device) return std::unexpected(device.error());
  std::int64_t last_company = sqlite3_step(device->get()) == SQLITE_ROW ? sqlite3_column_int64(device->get(), 0) : 0;
  status["device"] = {{"last_company_id", last_company}};

  auto recent = prepare(store,
                        "SELECT e.id, t.task_name, c.company_name, e.start_time, e.end_time, e.full_time, e.note "
                        "FROM entries e JOIN companies c ON c.id = e.company_id "
                        "JOIN task_types t ON t.id = e.task_type_id "
                        "WHERE e.user_id = ? AND e.end_time IS NOT NULL ORDER BY e.end_time DESC, e.id DESC LIMIT 5",
                        {session.user_id});
  if (!recent) return std::unexpected(recent.error());
  status["recent_entries"] = json::array();
  while (sqlite3_step(recent->get()) == SQLITE_ROW) {
    sqlite3_stmt* r = recent->get();
    std::int64_t start = sqlite3_column_int64(r, 3);
    std::int64_t end = sqlite3_column_int64(r, 4);
    status["recent_entries"].push_back({{"id", sqlite3_column_int64(r, 0)},
                                        {"task_name", column_text(r, 1)},
                                        {"company_name", column_text(r, 2)},
                                        {"start_time", format_time(start)},
                                        {"end_time", format_time(end)},
                                        {"full_time", column_json(r, 5, false)},
                                        {"elapsed_seconds", end - start},
                                        {"note", column_json(r, 6, true)}});
  }
  return status;
}

// Starts a measurement for the session's user and remembers the company on the device, both or
// neither.
Result<void> start_entry(Store& store, const Session& session, std::int64_t company_id, std::int64_t task_type_id,
                         const std::string& note) {
  Transaction tx(store);
  if (auto r = tx.begin(); !r) return std::unexpected(r.error());
  // Both ids are checked before the insert. With foreign keys on, a wrong id would otherwise fail
  // the insert as SQLITE_CONSTRAINT too and be reported below as a measurement that is already
  // running.
  auto company = prepare(store, "SELECT 1 FROM companies WHERE id = ?", {company_id});
  if (!company) return std::unexpected(company.error());
  if (sqlite3_step(company->get()) != SQLITE_ROW) return std::unexpected(Failure{422, "Válassz céget a listából."});
  auto task = prepare(store, "SELECT 1 FROM task_types WHERE id = ?", {task_type_id});
  if (!task) return std::unexpected(task.error());
  if (sqlite3_step(task->get()) != SQLITE_ROW)
    return std::unexpected(Failure{422, "Válassz feladattípust a listából."});

  auto ins = prepare(store,
                     "INSERT INTO entries (user_id, device_id, company_id, task_type_id, note, start_time) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     {session.user_id, session.device_id, company_id, task_type_id, note, service_now(store)});
  if (!ins) return std::unexpected(ins.error());
  int rc = sqlite3_step(ins->get());
  // The partial unique index allows one running measurement per user.
  if (rc == SQLITE_CONSTRAINT) return std::unexpected(Failure{409, "Már fut egy mérés. Előbb állítsd le."});
  if (rc != SQLITE_DONE) return std::unexpected(kInternal);
  // build_status() gives this back as last_company_id for the same device.
  if (auto r = run(store, "UPDATE devices SET last_company_id = ? WHERE id = ?", {company_id, session.device_id}); !r)
    return std::unexpected(r.error());
  return tx.commit();
}

// Closes a running entry and answers its id. The query also asks for the user, so somebody else's
// entry looks the same as one that does not exist.
Result<std::int64_t> stop_entry(Store& store, const Session& session, std::int64_t entry_id) {
  std::int64_t now = service_now(store);
  Transaction tx(store);
  if (auto r = tx.begin(); !r) return std::unexpected(r.error());
  auto st = prepare(store, "SELECT start_time, end_time FROM entries WHERE id = ? AND user_id = ?",
                    {entry_id, session.user_id});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::unexpected(Failure{404, "Nincs ilyen mérés."});
  if (sqlite3_column_type(st->get(), 1) != SQLITE_NULL)
    return std::unexpected(Failure{409, "Ez a mérés már le van zárva."});
  std::int64_t start = sqlite3_column_int64(st->get(), 0);
  // If the clock was moved back before the start, the entry ends where it began, so its length is
  // 0 and never negative.
  std::int64_t end = now < start ? start : now;
  // Whole minutes, rounded to the nearest.
  std::int64_t minutes = (end - start + 30) / 60;
  if (auto r = run(store, "UPDATE entries SET end_time = ?, full_time = ? WHERE id = ?", {end, minutes, entry_id}); !r)
    return std::unexpected(r.error());
  if (auto r = tx.commit(); !r) return std::unexpected(r.error());
  return entry_id;
}

// Replaces the minutes and the note of a finished entry, and leaves start_time and end_time as
// measured. A running entry is refused because stop_entry() would overwrite its full_time.
Result<void> correct_entry(Store& store, const Session& session, std::int64_t entry_id, std::int64_t minutes,
                           const std::string& note) {
  Transaction tx(store);
  if (auto r = tx.begin(); !r) return std::unexpected(r.error());
  auto st = prepare(store, "SELECT end_time FROM entries WHERE id = ? AND user_id = ?", {entry_id, session.user_id});
  if (!st) return std::unexpected(st.error());
  if (sqlite3_step(st->get()) != SQLITE_ROW) return std::unexpected(Failure{404, "Nincs ilyen mérés."});
  if (sqlite3_column_type(st->get(), 0) == SQLITE_NULL)
    return std::unexpected(Failure{409, "Futó mérés nem javítható. Előbb állítsd le."});
  if (auto r = run(store, "UPDATE entries SET full_time = ?, note = ? WHERE id = ?", {minutes, note, entry_id}); !r)
    return std::unexpected(r.error());
  return tx.commit();
}

// The user is looked up first because an UPDATE that matches no row still succeeds; this way an
// unknown email gives a 404.
Result<void> set_offered(Store& store, const std::string& email, bool offered) {
  std::lock_guard lock(store.mutex);
  auto id = user_id_by_email(store, email);
  if (!id) return std::unexpected(id.error());
  return run(store, "UPDATE users SET agent_offered = ? WHERE id = ?", {std::int64_t(offered ? 1 : 0), *id});
}

// A user id without a row reads as not offered, not as an error.
Result<bool> is_offered(Store& store, std::int64_t user_id) {
  auto st = prepare(store, "SELECT agent_offered FROM users WHERE id = ?", {user_id});
  if (!st) return std::unexpected(st.error());
  return sqlite3_step(st->get()) == SQLITE_ROW && sqlite3_column_int64(st->get(), 0) != 0;
}

// An item the user already has is ignored thanks to UNIQUE (user_id, item), so it keeps its place
// in the queue and the call succeeds.
Result<void> queue_add(Store& store, const std::string& email, const std::string& item) {
  std::lock_guard lock(store.mutex);
  auto id = user_id_by_email(store, email);
  if (!id) return std::unexpected(id.error());
  return run(store, "INSERT OR IGNORE INTO agent_queue (user_id, item) VALUES (?, ?)", {*id, item});
}

// Removing an item that is not queued succeeds as well; only an unknown email is a 404.
Result<void> queue_remove(Store& store, const std::string& email, const std::string& item) {
  std::lock_guard lock(store.mutex);
  auto id = user_id_by_email(store, email);
  if (!id) return std::unexpected(id.error());
  return run(store, "DELETE FROM agent_queue WHERE user_id = ? AND item = ?", {*id, item});
}

// Gives the items in the order they were added. It does not lock, so that queue_items_of() can
// call it with store.mutex already held.
Result<std::vector<std::string>> queue_items(Store& store, std::int64_t user_id) {
  auto st = prepare(store, "SELECT item FROM agent_queue WHERE user_id = ? ORDER BY id", {user_id});
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> items;
  while (sqlite3_step(st->get()) == SQLITE_ROW) items.push_back(column_text(st->get(), 0));
  return items;
}

Result<std::vector<std::string>> queue_items_of(Store& store, const std::string& email) {
  std::lock_guard lock(store.mutex);
  auto id = user_id_by_email(store, email);
  if (!id) return std::unexpected(id.error());
  return queue_items(store, *id);
}

// A report without detail is stored as NULL, which keeps it apart from one whose detail is an
// empty text.
Result<void> add_report(Store& store, const Session& session, const AgentReport& report) {
  return run(store,
             "INSERT INTO agent_reports (user_id, device_id, received_at, action, error, running, detail) "
             "VALUES (?, ?, ?, ?, ?, ?, ?)",
             {session.user_id, session.device_id, service_now(store), report.action, report.error,
              std::int64_t(report.running ? 1 : 0), report.detail ? Value(*report.detail) : Value(nullptr)});
}

// Lists the reports of all users, oldest first, each as one JSON object.
Result<std::vector<nlohmann::json>> all_reports(Store& store) {
  std::lock_guard lock(store.mutex);
  auto st = prepare(store,
                    "SELECT r.received_at, u.email, d.device_uuid, r.action, r.error, r.running, r.detail "
                    "FROM agent_reports r JOIN users u ON u.id = r.user_id JOIN devices d ON d.id = r.device_id "
                    "ORDER BY r.id",
                    {});
  if (!st) return std::unexpected(st.error());
  std::vector<json> out;
  while (sqlite3_step(st->get()) == SQLITE_ROW) {
    sqlite3_stmt* r = st->get();
    json line = {{"received_at", format_time(sqlite3_column_int64(r, 0))},
                 {"email", column_text(r, 1)},
                 {"device_uuid", column_text(r, 2)},
                 {"action", column_text(r, 3)},
                 {"error", column_text(r, 4)},
                 {"running", sqlite3_column_int64(r, 5) != 0}};
    // The key is left out altogether when the report came without detail.
    if (sqlite3_column_type(r, 6) != SQLITE_NULL) line["detail"] = column_text(r, 6);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace localservice
