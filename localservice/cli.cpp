/*
 * Turns the command line into an exit status: 0 for success, 1 for an operation that failed, 2 for
 * a usage problem. run_cli checks the command name, parse splits the rest into options and words,
 * and the words are checked before open_seeded touches the database, so a mistyped command changes
 * nothing. cmd_serve then passes the store to serve, while the other commands make one store call,
 * print what it gave and end in finish. Problems go to stderr and results to stdout.
 */
#include "localservice/cli.h"

#include <cstdio>
#include <string>
#include <vector>

#include "localservice/server.h"
#include "localservice/store.h"

namespace localservice {
namespace {

constexpr const char* kUsage =
    "Használat:\n"
    "  taruss-local-service serve --db FILE --port N [--tls-cert F --tls-key F] [--allow-origin ORIGIN]...\n"
    "                             [--updates DIR] [--test-control]\n"
    "  taruss-local-service add-user --db FILE EMAIL PASSWORD NAME\n"
    "  taruss-local-service offer --db FILE --user EMAIL on|off\n"
    "  taruss-local-service queue --db FILE --user EMAIL add|remove|list [ITEM]\n"
    "  taruss-local-service reports --db FILE\n";

// Answers 2 so that a caller can write `return usage(...)`; an empty problem prints the usage text
// alone.
int usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s\n", problem.c_str());
  std::fprintf(stderr, "%s", kUsage);
  return 2;
}

// Options with a value ("--db FILE") and flags, in any order, and the
// remaining positional words in order.
struct Parsed {
  std::string db, user, tls_cert, tls_key, updates, port;
  std::vector<std::string> origins;
  bool test_control = false;
  std::vector<std::string> words;
};

// `serving` decides which options exist, so --port given to a small command, or --user given to
// serve, ends as unknown. A repeated option keeps its last value, except --allow-origin, which
// collects them. Of the required options just --db is checked here; the commands check the others.
std::expected<Parsed, std::string> parse(const std::vector<std::string>& args, bool serving) {
  Parsed p;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Takes the next argument and moves i onto it, so the loop does not see it again: for `--db
    // x.db list`, i goes from 0 to 1 and the next round reads `list`. A value that begins with --
    // is taken as it stands.
    auto value = [&](std::string& into) -> std::expected<void, std::string> {
      if (i + 1 >= args.size() || args[i + 1].empty()) return std::unexpected("Hiányzó érték: " + a);
      into = args[++i];
      return {};
    };
    // Starts as success, so the branches that take no value pass the check at the end of the
    // round.
    std::expected<void, std::string> ok;
    if (a == "--db") ok = value(p.db);
    else if (a == "--user" && !serving) ok = value(p.user);
    else if (a == "--port" && serving) ok = value(p.port);
    else if (a == "--tls-cert" && serving) ok = value(p.tls_cert);
    else if (a == "--tls-key" && serving) ok = value(p.tls_key);
    else if (a == "--updates" && serving) ok = value(p.updates);
    else if (a == "--allow-origin" && serving) {
      std::string origin;
      ok = value(origin);
      p.origins.push_back(origin);
    } else if (a == "--test-control" && serving) p.test_control = true;
    else if (a.starts_with("--")) return std::unexpected("Ismeretlen kapcsoló: " + a);
    else p.words.push_back(a);
    if (!ok) return std::unexpected(ok.error());
  }
  if (p.db.empty()) return std::unexpected(std::string("Hiányzik a --db FILE."));
  return p;
}

// At most five digits keep std::stoi from throwing: the largest text, 99999, fits an int and then
// fails the range check. 0 passes, and bind_loopback takes it as any free port.
std::expected<int, std::string> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::unexpected("Hibás port: " + text);
  int port = std::stoi(text);
  if (port > 65535) return std::unexpected("Hibás port: " + text);
  return port;
}

// Null means that the reason is already on stderr, so callers just answer 1. The small commands
// seed the demo data too, not just serve.
std::unique_ptr<Store> open_seeded(const std::string& db) {
  auto store = open_store(db);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return nullptr;
  }
  if (auto seeded = seed_demo_data(**store); !seeded) {
    std::fprintf(stderr, "%s\n", seeded.error().c_str());
    return nullptr;
  }
  return std::move(*store);
}

// Drops the value of a good result; a command that wants it shown prints it before calling this.
template <class T>
int finish(const Result<T>& r) {
  if (r) return 0;
  std::fprintf(stderr, "%s\n", r.error().message.c_str());
  return 1;
}

int cmd_serve(const Parsed& p) {
  if (!p.words.empty()) return usage("Fölösleges argumentum: " + p.words.front());
  if (p.port.empty()) return usage("Hiányzik a --port N.");
  auto port = parse_port(p.port);
  if (!port) return usage(port.error());
  // Unequal emptiness means that one of the two files was given without the other.
  if (p.tls_cert.empty() != p.tls_key.empty()) return usage("A --tls-cert és a --tls-key csak együtt adható meg.");
  ServeOptions options{p.db, *port, p.tls_cert, p.tls_key, p.origins, p.updates, p.test_control};
  auto store = open_seeded(p.db);
  if (!store) return 1;
  return serve(*store, options);
}

}  // namespace

int run_cli(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage("");
  std::string command = args.front();
  args.erase(args.begin());
  bool serving = command == "serve";
  if (!serving && command != "add-user" && command != "offer" && command != "queue" && command != "reports")
    return usage("Ismeretlen parancs: " + command);
  auto parsed = parse(args, serving);
  if (!parsed) return usage(parsed.error());
  const Parsed& p = *parsed;
  if (serving) return cmd_serve(p);

  const auto& w = p.words;
  if (command == "add-user") {
    if (w.size() != 3 || w[0].empty() || w[1].empty() || w[2].empty())
      return usage("Az add-user három argumentumot vár: EMAIL PASSWORD NAME.");
  } else if (command == "offer") {
    if (p.user.empty() || w.size() != 1 || (w[0] != "on" && w[0] != "off"))
      return usage("Az offer a --user EMAIL kapcsolót és az on vagy off szót várja.");
  } else if (command == "queue") {
    // `list` stands alone, while add and remove need one non-empty item; `list x` fits neither
    // form and gets the usage text.
    bool list = w.size() == 1 && w[0] == "list";
    bool change = w.size() == 2 && (w[0] == "add" || w[0] == "remove") && !w[1].empty();
    if (p.user.empty() || (!list && !change))
      return usage("A queue a --user EMAIL kapcsolót és az add ITEM, remove ITEM vagy list szavakat várja.");
  } else if (!w.empty() || !p.user.empty()) {
    return usage("A reports csak a --db FILE kapcsolót várja.");
  }

  auto store = open_seeded(p.db);
  if (!store) return 1;
  if (command == "add-user") {
    auto id = add_user(*store, w[0], w[1], w[2]);
    if (id) std::printf("Felhasználó felvéve: %s\n", w[0].c_str());
    return finish(id);
  }
  if (command == "offer") return finish(set_offered(*store, p.user, w[0] == "on"));
  if (command == "queue") {
    if (w[0] == "add") return finish(queue_add(*store, p.user, w[1]));
    if (w[0] == "remove") return finish(queue_remove(*store, p.user, w[1]));
    auto items = queue_items_of(*store, p.user);
    if (items)
      for (const std::string& item : *items) std::printf("%s\n", item.c_str());
    return finish(items);
  }
  auto reports = all_reports(*store);
  // One compact line of JSON per report. Invalid UTF-8 is printed as a replacement character,
  // where the default handler would throw.
  if (reports)
    for (const auto& line : *reports)
      std::printf("%s\n", line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return finish(reports);
}

}  // namespace localservice
