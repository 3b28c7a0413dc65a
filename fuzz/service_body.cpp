// A request to the local service's API: first line the endpoint, second the
// Authorization header, the rest the body; "{token}" in either stands for a
// signed-in session's token.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <sqlite3.h>

#include "localservice/api.h"
#include "localservice/store.h"

namespace {

struct Service {
  std::unique_ptr<localservice::Store> seeded;  // demo data and one session, never changed
  std::unique_ptr<localservice::Store> store;   // what each request runs against
  std::string token;
};

Service start() {
  Service s;
  auto seeded = localservice::open_store(":memory:");
  auto store = localservice::open_store(":memory:");
  if (!seeded || !store || !localservice::seed_demo_data(**seeded)) std::abort();
  std::lock_guard lock((*seeded)->mutex);
  auto user = localservice::user_by_email(**seeded, localservice::demo_email);
  if (!user) std::abort();
  auto token = localservice::issue_token(**seeded, user->id, {"fuzz-device", "fuzz", "0.0.0"});
  if (!token) std::abort();
  s.seeded = std::move(*seeded);
  s.store = std::move(*store);
  s.token = *token;
  return s;
}

// Every request starts from the same data, so that an input means the same
// thing on every run.
void reset(Service& s) {
  sqlite3_backup* copy = sqlite3_backup_init(s.store->db.get(), "main", s.seeded->db.get(), "main");
  if (!copy || sqlite3_backup_step(copy, -1) != SQLITE_DONE) std::abort();
  sqlite3_backup_finish(copy);
  s.store->clock_offset = 0;
}

std::string_view take_line(std::string_view& input) {
  auto nl = input.find('\n');
  std::string_view line = input.substr(0, nl);
  input.remove_prefix(nl == std::string_view::npos ? input.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Service service = start();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string endpoint(take_line(input));
  std::string authorization(take_line(input));
  std::string body(input);
  for (std::string* text : {&authorization, &body})
    for (auto at = text->find("{token}"); at != std::string::npos; at = text->find("{token}", at + service.token.size()))
      text->replace(at, 7, service.token);

  reset(service);
  auto answer = localservice::handle_api(*service.store, {endpoint, body, authorization});
  if (answer.status < 200 || answer.status > 599 || !answer.body.is_object()) std::abort();
  // The server prints every answer; odd bytes from the request are replaced.
  (void)answer.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return 0;
}
