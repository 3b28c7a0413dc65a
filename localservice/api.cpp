/*
 * Answers one API request against a store. handle_api finds the endpoint, parses the body and
 * settles which token counts, and only then takes the store's mutex and runs the handler. A
 * handler checks the session and its fields, calls the store and usually replies with a status
 * built after the change; login creates its session instead of checking one. Errors travel back as
 * Failure values and become JSON answers in handle_api. The mutex stays held through the handler,
 * except while login checks a password.
 */
#include "localservice/api.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <limits>
#include <map>
#include <mutex>

#include <sodium.h>

namespace localservice {
namespace {

using json = nlohmann::json;

const Failure kNotSignedIn{401, "Nincs bejelentkezve. Jelentkezz be újra."};

// Text of blanks alone returns early, since substr would throw on npos. For " ab " the first kept
// index is 1 and the last 2, giving length 2.
std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

Failure bad_field(const char* name) { return {422, std::string("Hibás vagy hiányzó mező: ") + name + "."}; }

// A whole number within [min, max]; absent, text, fraction or boolean fails.
Result<std::int64_t> int_field(const json& body, const char* name, std::int64_t min, std::int64_t max) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_number_integer()) return std::unexpected(bad_field(name));
  // The JSON library keeps large positive numbers unsigned, and converting them first would wrap:
  // 18446744073709551615 would become -1. This test must therefore come before the signed read.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(bad_field(name));
  std::int64_t v = it->get<std::int64_t>();
  if (v < min || v > max) return std::unexpected(bad_field(name));
  return v;
}

// An optional text field (absent or null gives the fallback), at most `limit` bytes.
Result<std::string> text_field(const json& body, const char* name, std::size_t limit, std::string fallback = {}) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  // The limit counts UTF-8 bytes, before any trimming by the caller: 1001 letters "é" are 2002
  // bytes and fail a limit of 2000.
  if (!it->is_string() || it->get_ref<const std::string&>().size() > limit) return std::unexpected(bad_field(name));
  return it->get<std::string>();
}

// Absent or null gives the fallback; 0, 1 or "true" in quotes is an error, not a boolean.
Result<bool> bool_field(const json& body, const char* name, bool fallback) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(bad_field(name));
  return it->get<bool>();
}

ApiAnswer failure(const Failure& f) { return {f.status, {{"success", false}, {"message", f.message}}}; }

// What every endpoint receives after the envelope is decoded.
struct Call {
  // Both references point at objects owned by handle_api or its caller, so a Call must not outlive
  // the request.
  Store& store;
  const json& body;
  // Comes from company_group and matters only when a status is built.
  bool occasional;
  // Empty when the request carried no token.
  std::string token;
};

// Reads the store, so the caller must hold its mutex. A missing token is refused without a lookup;
// otherwise the store's own error is passed on.
Result<Session> authenticate(Call& call) {
  if (call.token.empty()) return std::unexpected(kNotSignedIn);
  return session_by_token(call.store, call.token);
}

Result<json> status_of(Call& call, const Session& s) { return build_status(call.store, s, call.occasional); }

// The hash of a random password nobody knows, made once.
const std::string& unknown_user_hash() {
  // Login gets here without the store's mutex. A local static is initialised once even if several
  // threads arrive together, so they share one hash.
  static const std::string hash = [] {
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    // The explicit length keeps zero bytes inside the secret.
    return hash_password(std::string(reinterpret_cast<char*>(secret), sizeof secret));
  }();
  return hash;
}

// login.php: the password check runs outside the store's lock, since it is
// deliberately slow and must not hold up every other request.
Result<json> login(Call& call, std::unique_lock<std::mutex>& lock) {
  // The address is trimmed before use, but the password is not: blanks in it count.
  auto email = text_field(call.body, "email", 320);
  auto password = text_field(call.body, "password", 4096);
  if (!email || trim(*email).empty()) return std::unexpected(bad_field("email"));
  if (!password || password->empty()) return std::unexpected(bad_field("password"));
  DeviceInfo device;
  // Device fields may be missing and are then empty; only a wrong type or excess length stops the
  // login.
  auto uuid = text_field(call.body, "device_uuid", 191);
  auto name = text_field(call.body, "device_name", 191);
  auto version = text_field(call.body, "app_version", 64);
  if (!uuid) return std::unexpected(uuid.error());
  if (!name) return std::unexpected(name.error());
  if (!version) return std::unexpected(version.error());
  device = {trim(*uuid), trim(*name), trim(*version)};

  const Failure wrong{401, "Hibás e-mail-cím vagy jelszó."};
  auto user = user_by_email(call.store, trim(*email));
  // Only 404 may pass, leaving `user` without a value for the check below. Other store errors end
  // the login here.
  if (!user && user.error().status != 404) return std::unexpected(user.error());
  // Nothing may touch the store until the lock is taken again.
  lock.unlock();
  // An unknown address is checked against a stand-in hash, so that it takes as
  // long as a wrong password and the answer's timing names no account.
  bool ok = verify_password(user ? user->password_hash : unknown_user_hash(), *password) && user;
  // Other requests may have changed the store in the meantime.
  lock.lock();
  // `ok` also requires a found user, so `user->` is valid from here on. An unknown address and a
  // wrong password get the same answer.
  if (!ok) return std::unexpected(wrong);

  auto token = issue_token(call.store, user->id, device);
  if (!token) return std::unexpected(token.error());
  // The status needs a Session, so the new token is looked up just as a later request's would be.
  auto session = session_by_token(call.store, *token);
  if (!session) return std::unexpected(session.error());
  auto status = status_of(call, *session);
  if (!status) return status;
  (*status)["token"] = *token;
  (*status)["message"] = "Sikeres belépés. Üdv, " + user->name + "!";
  return status;
}

Result<json> logout(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  // The session ends here, so the reply carries no status.
  if (auto r = revoke_token(call.store, call.token); !r) return std::unexpected(r.error());
  return json{{"success", true}, {"message", "Sikeres kijelentkezés."}};
}

Result<json> device_event(Call& call, DeviceEvent event) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  // Recorded before the status is built, so the reply is read from the store after the event.
  if (auto r = record_device_event(call.store, s->device_id, event); !r) return std::unexpected(r.error());
  return status_of(call, *s);
}

Result<json> status(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  return status_of(call, *s);
}

// In bytes, for the notes of both start and update_entry.
constexpr std::size_t kNoteLimit = 2000;
constexpr std::int64_t kMaxId = std::numeric_limits<std::int64_t>::max();

Result<json> start(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  // Zero is let through here so that an unmade choice gets its own message below; -1 or a missing
  // id is a bad field. All three fields are checked for form first, so company 0 with no task id
  // reports the task field.
  auto company = int_field(call.body, "company_id", 0, kMaxId);
  auto task = int_field(call.body, "task_type_id", 0, kMaxId);
  auto note = text_field(call.body, "note", kNoteLimit);
  if (!company) return std::unexpected(company.error());
  if (!task) return std::unexpected(task.error());
  if (!note) return std::unexpected(note.error());
  if (*company == 0) return std::unexpected(Failure{422, "Válassz céget."});
  if (*task == 0) return std::unexpected(Failure{422, "Válassz feladattípust."});
  if (auto r = start_entry(call.store, *s, *company, *task, trim(*note)); !r) return std::unexpected(r.error());
  return status_of(call, *s);
}

Result<json> stop(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  auto entry = int_field(call.body, "entry_id", 1, kMaxId);
  if (!entry) return std::unexpected(entry.error());
  auto stopped = stop_entry(call.store, *s, *entry);
  if (!stopped) return std::unexpected(stopped.error());
  auto st = status_of(call, *s);
  // The id comes from the store's answer, and is added only if the status could be built.
  if (st) (*st)["stopped_entry_id"] = *stopped;
  return st;
}

Result<json> update_entry(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  auto entry = int_field(call.body, "entry_id", 1, kMaxId);
  if (!entry) return std::unexpected(entry.error());
  auto minutes = int_field(call.body, "duration_minutes", 0, 1440);
  // Replaces the general field message for every failure, be it a missing value, 12.5 or 1441.
  // Both 0 and 1440 are accepted.
  if (!minutes) return std::unexpected(Failure{422, "Az időtartam 0 és 1440 perc közötti egész szám lehet."});
  auto note = text_field(call.body, "note", kNoteLimit);
  if (!note) return std::unexpected(note.error());
  if (auto r = correct_entry(call.store, *s, *entry, *minutes, trim(*note)); !r) return std::unexpected(r.error());
  return status_of(call, *s);
}

Result<json> agent_poll(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  auto action = text_field(call.body, "action", 16);
  // A missing action reads as empty text and fails here too.
  if (!action || (*action != "poll" && *action != "info" && *action != "off"))
    return std::unexpected(bad_field("action"));
  AgentReport report{*action, {}, false, std::nullopt};
  // The other actions ignore these fields, even malformed ones, and report the defaults set above.
  if (*action == "poll") {
    auto error = text_field(call.body, "error", 64);
    auto running = bool_field(call.body, "running", false);
    auto detail = text_field(call.body, "detail", 16384);
    if (!error) return std::unexpected(error.error());
    if (!running) return std::unexpected(running.error());
    if (!detail) return std::unexpected(detail.error());
    report.error = *error;
    report.running = *running;
    // Empty detail is reported as none.
    if (!detail->empty()) report.detail = *detail;
  }
  // The report is stored before the offer is read; if storing fails, the caller gets no
  // availability.
  if (auto r = add_report(call.store, *s, report); !r) return std::unexpected(r.error());
  auto offered = is_offered(call.store, s->user_id);
  if (!offered) return std::unexpected(offered.error());
  json answer = {{"success", true}, {"available", *offered}};
  // A poll reply has "items" even when nothing is offered, as an empty list; the other actions
  // leave the key out.
  if (*action == "poll") {
    std::vector<std::string> items;
    if (*offered) {
      auto queued = queue_items(call.store, s->user_id);
      if (!queued) return std::unexpected(queued.error());
      items = std::move(*queued);
    }
    answer["items"] = items;
  }
  return answer;
}

Result<json> shutdown(Call& call) {
  auto s = authenticate(call);
  if (!s) return std::unexpected(s.error());
  // Does not use device_event, because the reply here is a bare success without a status.
  if (auto r = record_device_event(call.store, s->device_id, DeviceEvent::shutdown); !r)
    return std::unexpected(r.error());
  return json{{"success", true}};
}

using Endpoint = std::function<Result<json>(Call&, std::unique_lock<std::mutex>&)>;

// Only login takes the lock; the lambdas drop it for the others. The table is never changed once
// built, so handle_api can search it before locking.
const std::map<std::string, Endpoint>& endpoints() {
  static const std::map<std::string, Endpoint> table = {
      {"login.php", login},
      {"logout.php", [](Call& c, auto&) { return logout(c); }},
      {"app_start.php", [](Call& c, auto&) { return device_event(c, DeviceEvent::app_start); }},
      {"status.php", [](Call& c, auto&) { return status(c); }},
      {"heartbeat.php", [](Call& c, auto&) { return device_event(c, DeviceEvent::heartbeat); }},
      {"start.php", [](Call& c, auto&) { return start(c); }},
      {"stop.php", [](Call& c, auto&) { return stop(c); }},
      {"update_entry.php", [](Call& c, auto&) { return update_entry(c); }},
      {"agent_poll.php", [](Call& c, auto&) { return agent_poll(c); }},
      {"shutdown.php", [](Call& c, auto&) { return shutdown(c); }},
  };
  return table;
}

}  // namespace

// Nesting is counted before parsing, so text that is too deep is refused before any value is
// built: 32 open brackets pass, the 33rd gives a discarded value. Callers see that, like a syntax
// error, as a non-object.
json parse_body(const std::string& text) {
  constexpr int kMaxDepth = 32;
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    // Brackets inside strings do not count. The escape flag lasts one character, so \" stays in
    // the string while \\" ends it.
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return json(json::value_t::discarded);
    } else if (c == ']' || c == '}') {
      // Stray closers can take this below zero; the parser then rejects the text.
      --depth;
    }
  }
  // With false as the last argument, bad JSON gives a discarded value instead of an exception.
  return json::parse(text, nullptr, false);
}

// The header's token wins and the body's fills in when there is none. "Bearer abc" with body token
// "abc" sets both flags; with "xyz" it also sets conflict, and the caller must check that before
// using the token.
CarriedToken carried_token(const std::string& authorization, const json& body) {
  CarriedToken t;
  // The scheme's name is case-insensitive; blanks separate it from the token.
  constexpr std::string_view scheme = "bearer";
  // The first blank must be at index 6, right after a six-letter word. "Basic x" has it at 5, and
  // a header without blanks has none, so neither yields a token. This also ensures that the
  // comparison has six characters to read.
  auto blank = authorization.find_first_of(" \t");
  if (blank == scheme.size() &&
      std::equal(scheme.begin(), scheme.end(), authorization.begin(),
                 [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    t.token = trim(authorization.substr(blank));
    // A scheme followed only by blanks counts as no header token, so the body may still supply
    // one.
    t.in_header = !t.token.empty();
  }
  if (body.is_object()) {
    auto it = body.find("token");
    if (it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      t.in_body = true;
      if (!t.in_header) t.token = it->get<std::string>();
      else if (t.token != it->get<std::string>()) t.conflict = true;
    }
  }
  return t;
}

ApiAnswer handle_api(Store& store, const ApiRequest& request) {
  auto endpoint = endpoints().find(request.endpoint);
  if (endpoint == endpoints().end()) return failure({404, "Nincs ilyen végpont."});
  json body = parse_body(request.body);
  if (!body.is_object()) return failure({400, "A kérés törzse nem érvényes JSON objektum."});

  auto group = body.find("company_group");
  // Null counts as absent. Any text other than "occasional" is accepted and means false.
  if (group != body.end() && !group->is_null() && !group->is_string()) return failure(bad_field("company_group"));
  bool occasional = group != body.end() && group->is_string() && *group == "occasional";
  auto token_field = body.find("token");
  if (token_field != body.end() && !token_field->is_null() && !token_field->is_string())
    return failure(bad_field("token"));
  CarriedToken token = carried_token(request.authorization, body);
  // Two different tokens in one call: trust neither.
  if (token.conflict) return failure(kNotSignedIn);

  // Everything above works on the request alone, so malformed calls never wait for the store.
  std::unique_lock lock(store.mutex);
  Call call{store, body, occasional, token.token};
  auto result = endpoint->second(call, lock);
  if (!result) return failure(result.error());
  return {200, std::move(*result)};
}

}  // namespace localservice
