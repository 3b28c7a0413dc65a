// The unattended run: the plug-in bundle, the tool permissions, the assistant itself.

#include <algorithm>
#include <chrono>
#include <system_error>

#include "agent/parts.h"
#include "platform/errors.h"
#include "platform/sleep_inhibit.h"

namespace taruss {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::atomic<bool> cancel_requested{false};

namespace {

constexpr std::string_view instruction =
    "Dolgozd fel a Taruss iroda feladatsorát a taruss-feladatsor skill szerint. (Felügyelet nélküli futás: "
    "kérdezni nem tudsz, a bizonytalan dolog az MI chatbe megy. Parancssor és fájlírás nincs, csak a Taruss "
    "eszközei. Ha a ToolSearch elsőre nem találja a taruss_task_queue eszközt, a kapcsolat még épül: keresd "
    "újra, legalább ötször. Ha két Taruss-kapcsolat van, és az egyik nincs belépve, használd a másikat.)";
constexpr std::string_view builtin_tools = "Agent,Skill,ToolSearch,Read";
constexpr std::string_view blocked_service_tools[] = {
    "taruss_accept_match_suggestions",
    "taruss_accept_booking_suggestions",
    "taruss_accept_posting_suggestions",
    "taruss_queue_email_draft",
};
constexpr auto bundle_max_age = 21600s;
constexpr auto tool_limit = 150s;

void append_item(std::string& list, std::string_view item) {
  if (!list.empty()) list.push_back(',');
  list += item;
}

// True when Z's modification time lies in the past and less than six hours ago;
// an unreadable time counts as 1970, far older.
bool archive_fresh(const fs::path& archive) {
  std::error_code ec;
  auto time = fs::last_write_time(archive, ec);
  if (ec) return false;
  auto age = std::chrono::system_clock::now() - std::chrono::file_clock::to_sys(time);
  return age >= 0s && age < bundle_max_age;
}

// Runs one bundle tool; empty on success, else the failure detail.
std::string bundle_step(std::string_view label, ProcessCommand command, const fs::path& w) {
  auto outcome = run_captured(command, w, tool_limit, cancel_requested);
  if (!outcome) return std::string(label) + outcome.error();
  if (!outcome->success) return std::string(label) + tail_chars(outcome->output, 300);
  return {};
}

}  // namespace

bool plugin_bundle_valid(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / ".claude-plugin" / "plugin.json", ec);
}

std::expected<fs::path, std::string> refresh_plugin_bundle(const fs::path& work_dir, const AgentSetup& setup) {
  const fs::path dir = work_dir.parent_path();
  const fs::path bundle = dir / "bovitmeny", archive = dir / "bovitmeny.zip", fresh = dir / "bovitmeny-uj";
  if (plugin_bundle_valid(bundle) && archive_fresh(archive)) return bundle;

  std::error_code ec;
  fs::remove_all(fresh, ec);
  fs::create_directories(fresh, ec);
  if (ec) return std::unexpected(os_error_text(ec));

  // The tools run in W and reach the archive and target by relative paths.
  std::string detail = bundle_step(
      "letöltés: ",
      {system_tool_path("curl"),
       // https only, redirects included: the bundle's skills steer the assistant.
       {"-fsSL", "--proto", "=https", "--proto-redir", "=https", "--max-time", "120", "-o", "../bovitmeny.zip",
        setup.plugin_bundle_url},
       {},
       {}},
      work_dir);
  bool ok = detail.empty();
  if (ok) {
    detail = bundle_step("kicsomagolás: ",
                         {system_tool_path("tar"),
                          {"-xf", "../bovitmeny.zip", "-C", "../bovitmeny-uj", "--strip-components", "3",
                           "*/plugins/taruss-konyvelo/*"},
                          {},
                          {}},
                         work_dir);
    ok = detail.empty();
  }

  if (ok && plugin_bundle_valid(fresh)) {
    fs::remove_all(bundle, ec);
    fs::rename(fresh, bundle, ec);
    if (ec) return std::unexpected(os_error_text(ec));
  } else {
    // Without the archive the next run tries again instead of waiting six hours.
    fs::remove(archive, ec);
  }
  if (plugin_bundle_valid(bundle)) return bundle;
  return std::unexpected("Nem sikerült letölteni a Taruss bővítményt. " + detail);
}

ToolPermissions run_tool_permissions(const fs::path& bundle, const std::vector<std::string>& prefixes) {
  std::vector<std::string> used, others;
  if (std::find(prefixes.begin(), prefixes.end(), own_tool_prefix) != prefixes.end()) {
    used.emplace_back(own_tool_prefix);
    for (const auto& p : prefixes)
      if (p != own_tool_prefix) others.push_back(p);
  } else {
    used = prefixes;
  }

  ToolPermissions t;
  for (auto tool : {"Agent", "Skill", "ToolSearch"}) append_item(t.allowed, tool);
  // The path is absolute already, so the entry starts with "Read(//".
  append_item(t.allowed, "Read(/" + permission_rule_path(bundle) + "/**)");
  append_item(t.allowed, "Read(~/.claude/projects/**/tool-results/**)");
  for (const auto& u : used) append_item(t.allowed, u);

  for (const auto& u : used)
    for (auto tool : blocked_service_tools) append_item(t.blocked, u + "__" + std::string(tool));
  for (const auto& o : others) append_item(t.blocked, o);
  return t;
}

std::expected<AgentRunResult, std::string> agent_run(const AgentSetup& setup) {
  auto w = agent_work_dir();
  if (!w) return std::unexpected(w.error());
  auto bundle = refresh_plugin_bundle(*w, setup);
  if (!bundle) return std::unexpected(bundle.error());

  auto prefixes = connected_mcp_prefixes(*w, setup);
  // A list cancelled while it ran may have printed its servers before it was
  // killed; the run it was for is cancelled all the same and must not start.
  if (prefixes.empty() || cancel_requested.load())
    return std::unexpected(std::string("A Taruss-kapcsolat közben megszakadt."));

  auto command = claude_command({"-p", std::string(instruction), "--permission-mode", "dontAsk", "--tools",
                                 std::string(builtin_tools)});
  if (!command) return std::unexpected(std::string(no_claude_text));
  auto tools = run_tool_permissions(*bundle, prefixes);
  command->args.insert(command->args.end(), {"--plugin-dir", bundle->string(), "--allowedTools", tools.allowed,
                                             "--disallowedTools", tools.blocked});
  command->set_env = {{"MCP_CONNECTION_NONBLOCKING", "0"}, {"CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "1"}};

  std::expected<CommandOutcome, std::string> outcome;
  bool limit_passed = false;
  {
    SleepInhibitor awake = inhibit_sleep("Az MI-kollégák dolgoznak.");
    auto start = std::chrono::steady_clock::now();
    outcome = run_captured(*command, *w, setup.run_limit, cancel_requested);
    limit_passed = std::chrono::steady_clock::now() - start >= setup.run_limit;
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (!outcome->success && limit_passed) outcome->output += "\nAz app 4 óra után leállította a futást.";
  return AgentRunResult{outcome->success, tail_chars(outcome->output, 1500)};
}

std::expected<AgentRunResult, std::string> agent_run() { return agent_run(AgentSetup{}); }

}  // namespace taruss
