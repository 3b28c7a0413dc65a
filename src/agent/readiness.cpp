// Is the assistant installed, signed in and connected; and the setup step for
// each missing piece.
#include "agent/parts.h"

namespace taruss {

using namespace std::chrono_literals;

namespace {

// UTF-8 bytes after the first of a character have the form 10xxxxxx, that is 0x80 to 0xBF.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The assistant's tool-name form of a server name: one "_" per character
// (code point) that is not an ASCII letter, digit or "-".
std::string sanitize_server_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    // Only a character's lead byte writes the "_": "é" is the bytes C3 A9 and gives one "_", not
    // two.
    if (keep) out.push_back(c);
    else if (!is_continuation(c)) out.push_back('_');
  }
  return out;
}

// Joins the non-empty pieces between underscores with single ones, which also drops those at
// either end: "_a__b_" becomes "a_b", and a name of underscores alone becomes empty.
std::string squeeze_underscores(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    auto next = name.find('_', i);
    auto piece = name.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('_');
      out += piece;
    }
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return out;
}

// Whether `url` lies at `endpoint` or below it: the endpoint's last path
// segment must end where it ends (…/mcp, …/mcp/…, …/mcp?…, …/mcp and the
// status), so that …/mcp-x is another endpoint.
bool at_endpoint(std::string_view url, std::string_view endpoint) {
  if (!url.starts_with(endpoint)) return false;
  // The equal-length case must return here, because the next line reads the character just past
  // the endpoint.
  if (url.size() == endpoint.size() || endpoint.ends_with('/')) return true;
  char next = url[endpoint.size()];
  return next == '/' || next == '?' || next == '#' || next == ' ' || next == '\t';
}

// Keeps two failures apart: a command that gave no outcome passes its own error on, while one that
// ran without success answers the last 400 characters of its output, which may be empty.
std::expected<void, std::string> step_result(const std::expected<CommandOutcome, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->success) return {};
  return std::unexpected(tail_chars(outcome->output, 400));
}

std::expected<void, std::string> run_claude_step(std::vector<std::string> args, const std::filesystem::path& w,
                                                 std::chrono::seconds limit) {
  auto command = claude_command(std::move(args));
  if (!command) return std::unexpected(command.error());
  return step_result(run_captured(*command, w, limit, cancel_requested));
}

}  // namespace

std::vector<std::string> mcp_prefixes_from_list(std::string_view output, std::string_view mcp_url,
                                                std::string_view connector_label) {
  static constexpr std::string_view marker = ": https://";
  std::vector<std::string> prefixes;
  while (!output.empty()) {
    auto lf = output.find('\n');
    std::string_view line = output.substr(0, lf);
    // Without a line feed the rest of the text is the last line, and consuming all of it ends the
    // loop.
    output.remove_prefix(lf == std::string_view::npos ? output.size() : lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    // The marker swallowed the scheme, so it is put back before comparing. The string still
    // carries the rest of the line, status included, which is why at_endpoint accepts a space
    // after the endpoint.
    std::string url = "https://" + std::string(line.substr(at + marker.size()));
    // The match is case-sensitive, so a line ending in "Disconnected" does not pass.
    if (!at_endpoint(url, mcp_url) || !line.ends_with("Connected")) continue;
    // With npos as the limit, tail_chars cuts nothing and only trims the white space.
    std::string name = tail_chars(line.substr(0, at), std::string::npos);
    std::string sanitized = sanitize_server_name(name);
    // Names that begin with the connector label get their underscores merged, others keep one per
    // replaced character: "A (b)" is first "A__b_" and, merged, "A_b".
    if (name.starts_with(connector_label)) sanitized = squeeze_underscores(sanitized);
    prefixes.push_back("mcp__" + sanitized);
  }
  return prefixes;
}

bool signed_in_from_status(std::string_view output) {
  // Plain and pretty-printed JSON alike.
  std::string compact;
  for (char c : output)
    if (c != ' ') compact.push_back(c);
  return compact.find("\"loggedIn\":true") != std::string::npos;
}

// The outcome's success flag is not consulted: whatever the command printed is parsed, even after
// an unsuccessful exit.
std::vector<std::string> connected_mcp_prefixes(const std::filesystem::path& work_dir, const AgentSetup& setup) {
  auto command = claude_command({"mcp", "list"});
  if (!command) return {};
  auto outcome = run_captured(*command, work_dir, 90s, cancel_requested);
  if (!outcome) return {};
  return mcp_prefixes_from_list(outcome->output, setup.mcp_url, setup.connector_label);
}

std::expected<std::string, std::string> agent_check(const AgentSetup& setup) {
  auto w = agent_work_dir();
  if (!w) return std::unexpected(w.error());
  if (!locate_claude()) return "claude";

  auto command = claude_command({"auth", "status"});
  if (!command) return "belepes";
  auto outcome = run_captured(*command, *w, 60s, cancel_requested);
  // The exit code says nothing reliable; the printed state does.
  if (!outcome || !signed_in_from_status(outcome->output)) return "belepes";

  if (connected_mcp_prefixes(*w, setup).empty()) return "kapcsolat";
  return "";
}

std::expected<void, std::string> agent_fix(const std::string& step, const AgentSetup& setup) {
  auto w = agent_work_dir();
  if (!w) return std::unexpected(w.error());

  if (step == "claude") {
    return step_result(run_captured(agent_install_command(setup.install_script_url), *w, 600s, cancel_requested));
  }
  if (step == "belepes") return run_claude_step({"auth", "login"}, *w, 600s);
  if (step == "kapcsolat") {
    std::string endpoint = "{\"type\":\"http\",\"url\":\"" + setup.mcp_url + "\"}";
    auto add = claude_command({"mcp", "add-json", "--scope", "user", std::string(own_mcp_server), endpoint});
    if (!add) return std::unexpected(add.error());
    // An already registered endpoint makes this fail; the sign-in decides.
    (void)run_captured(*add, *w, 60s, cancel_requested);
    return run_claude_step({"mcp", "login", std::string(own_mcp_server)}, *w, 600s);
  }
  return std::unexpected(std::string("Ismeretlen lépés."));
}

std::expected<std::string, std::string> agent_check() { return agent_check(AgentSetup{}); }
std::expected<void, std::string> agent_fix(const std::string& step) { return agent_fix(step, AgentSetup{}); }

}  // namespace taruss
