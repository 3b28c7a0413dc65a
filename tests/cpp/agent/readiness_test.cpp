// Reading the server list, agent_check and the setup steps, against the fake CLI.
#include "agent_env.h"

using namespace taruss;

namespace {

// ServerList.Lines varies the host, the path and the scheme of this address one at a time in
// literal strings. If this value changes, those near misses must change with it, or their rows
// stay empty for a different reason than the one they name.
const std::string mcp_url = "https://taruss.example/app/agent_api/mcp";

// Fields not set here keep their defaults. The install test adds its own install_script_url on
// top.
AgentSetup test_setup() {
  AgentSetup s;
  s.mcp_url = mcp_url;
  // The space at the end belongs to the label. ServerList.Lines passes the same string when it
  // parses a list.
  s.connector_label = "claude.ai ";
  return s;
}

// The three escaped bytes are a check mark in UTF-8. The line ends with a newline so that rows can
// join it to further server lines.
const std::string own_connected = "taruss-iroda: " + mcp_url + " (HTTP) - \xE2\x9C\x94 Connected\n";

// A qualifying line gives "mcp__" plus the trimmed server name, with spaces, dots and non-ASCII
// characters turned into underscores and hyphens kept. "my server.v2" becomes mcp__my_server_v2.
// Runs of underscores collapse only for names that carry the label: "a..b" gives mcp__a__b, while
// "claude.ai Taruss  Iroda." gives mcp__claude_ai_Taruss_Iroda, with the final dot dropped too.
TEST(ServerList, Lines) {
  const struct Row {
    const char* name;
    std::string output;
    // The comparison covers order and repeats, so prefixes are expected in the order of their
    // lines. Empty means that no line qualified.
    std::vector<std::string> expected;
  } rows[] = {
      {"own server connected", own_connected, {"mcp__taruss-iroda"}},
      {"needs authentication", "taruss-iroda: " + mcp_url + " (HTTP) - ! Needs authentication\n", {}},
      {"failed", "taruss-iroda: " + mcp_url + " (HTTP) - \xE2\x9C\x98 Failed to connect\n", {}},
      {"other host", "taruss-iroda: https://other.example/app/agent_api/mcp (HTTP) - Connected\n", {}},
      {"other path", "taruss-iroda: https://taruss.example/app/other/mcp (HTTP) - Connected\n", {}},
      {"plain http", "taruss-iroda: http://taruss.example/app/agent_api/mcp (HTTP) - Connected\n", {}},
      {"anything may follow the endpoint", "x: " + mcp_url + "/v2?a=b - Connected", {"mcp__x"}},
      // The endpoint's path ends where its last segment ends.
      {"a longer last segment", "taruss-iroda: " + mcp_url + "-x (HTTP) - Connected\n", {}},
      {"a longer last segment, then a sub-path", "x: " + mcp_url + "x/y - Connected\n", {}},
      {"a query right after the path", "x: " + mcp_url + "?a=b - Connected\n", {"mcp__x"}},
      {"CR line ending", "taruss-iroda: " + mcp_url + " - Connected\r\nnext: line\r\n", {"mcp__taruss-iroda"}},
      {"trailing space after the status", "taruss-iroda: " + mcp_url + " - Connected \n", {}},
      {"lower-case status", "taruss-iroda: " + mcp_url + " - connected\n", {}},
      {"last line without line end", "Checking MCP server health\xE2\x80\xA6\n\ntaruss-iroda: " + mcp_url + " - Connected",
       {"mcp__taruss-iroda"}},
      {"name with spaces and dots", "  my server.v2 : " + mcp_url + " - Connected\n", {"mcp__my_server_v2"}},
      {"repeated marks stay without the label", "a..b: " + mcp_url + " - Connected\n", {"mcp__a__b"}},
      {"one mark per non-ASCII character", "iroda-\xC3\xA9\xE2\x82\xAC: " + mcp_url + " - Connected\n",
       {"mcp__iroda-__"}},
      {"connector label squeezes marks", "claude.ai Taruss  Iroda.: " + mcp_url + " - Connected\n",
       {"mcp__claude_ai_Taruss_Iroda"}},
      {"only the first marker counts", "a: https://x.example: " + mcp_url + " - Connected\n", {}},
      {"two qualifying lines, duplicates kept",
       own_connected + "claude.ai Taruss: " + mcp_url + " - Connected\n" + own_connected,
       {"mcp__taruss-iroda", "mcp__claude_ai_Taruss", "mcp__taruss-iroda"}},
      {"nothing", "", {}},
      {"no server line", "No MCP servers configured. Use `claude mcp add` to add a server.\n", {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mcp_prefixes_from_list(row.output, mcp_url, "claude.ai "), row.expected) << row.name;
}

// Output recorded from the real CLI (2.1.353, offline, HOME in a temporary folder).
std::string recorded(const char* name) {
  return read_text(std::string(TARUSS_SOURCE_DIR) + "/tests/fixtures/agent/" + name);
}

// The ports have to match those inside the fixture files, so a new recording needs new URLs here.
// The mixed file is read twice with URLs that differ only in the port: 18601 finds ok-srv and
// 18602 finds nothing.
TEST(ServerList, RecordedCliOutput) {
  const struct Row {
    const char* file;
    const char* url;
    std::vector<std::string> expected;
  } rows[] = {
      {"cli-mcp-list-refused.txt", "https://127.0.0.1:9/app/agent_api/mcp", {}},
      {"cli-mcp-list-connected.txt", "https://127.0.0.1:34371/app/agent_api/mcp", {"mcp__taruss-iroda"}},
      {"cli-mcp-list-mixed.txt", "https://127.0.0.1:18601/app/agent_api/mcp", {"mcp__ok-srv"}},
      // Refused sign-in: "Failed to connect", on a line that ends otherwise.
      {"cli-mcp-list-mixed.txt", "https://127.0.0.1:18602/app/agent_api/mcp", {}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(mcp_prefixes_from_list(recorded(row.file), row.url, "claude.ai "), row.expected) << row.file << " " << row.url;
}

class ReadinessTest : public AgentEnv {};

// The answer names the step still to be done: "belepes" without the sign-in marker, "kapcsolat"
// when signed in but with no qualifying server, and empty when ready. The marker in the output
// decides, not the exit code, so the row with exit code 1 and the marker still passes. A tab
// before true is not removed, so that row counts as signed out.
TEST_F(ReadinessTest, Check) {
  const struct Row {
    const char* name;
    std::string auth_out;
    const char* auth_code;
    std::string list_out;
    std::string expected;
  } rows[] = {
      {"signed out", "{\n  \"loggedIn\": false\n}\n", "1", own_connected, "belepes"},
      {"pretty-printed marker", "{\n  \"loggedIn\": true,\n  \"authMethod\": \"claude.ai\"\n}\n", "0", own_connected, ""},
      {"non-zero exit with the marker", "{\"loggedIn\":true}", "1", own_connected, ""},
      {"only spaces are removed", "{\"loggedIn\":\ttrue}", "0", own_connected, "belepes"},
      {"no output", "", "0", own_connected, "belepes"},
      {"signed in, no server", "{\"loggedIn\":true}", "0", "taruss-iroda: " + mcp_url + " - ! Needs authentication\n",
       "kapcsolat"},
      {"two qualifying servers", "{\"loggedIn\":true}", "0",
       own_connected + "claude.ai Taruss: " + mcp_url + " - Connected\n", ""},
      {"recorded: signed out", recorded("cli-auth-status-signed-out.txt"), "1", own_connected, "belepes"},
      {"recorded: signed in", recorded("cli-auth-status-token.txt"), "0", own_connected, ""},
  };
  install_fake_claude();
  // Both variables are set in the test's own environment so that the "unset" values expected at
  // the end show they were withheld from the commands.
  setenv("ANTHROPIC_API_KEY", "sk-test-key", 1);
  setenv("ANTHROPIC_AUTH_TOKEN", "test-token", 1);
  for (const auto& row : rows) {
    // The call log lives in this folder. Clearing it for each row leaves only the last row's calls
    // for the check after the loop.
    fs::remove_all(home / "fake-claude");
    scene("auth-status", "out", row.auth_out);
    scene("auth-status", "code", row.auth_code);
    scene("mcp-list", "out", row.list_out);
    auto code = agent_check(test_setup());
    // A missing sign-in or server is a value, not an error. The assertion must come before the
    // dereference below, which needs a value.
    ASSERT_TRUE(code) << row.name << ": " << code.error();
    EXPECT_EQ(*code, row.expected) << row.name;
  }
  // The last row ran both commands in W, without the host's credentials.
  std::string env = "env API_KEY=unset AUTH_TOKEN=unset NONBLOCKING=unset NO_BACKGROUND=unset\ncwd " +
                    work_dir().string() + "\n";
  EXPECT_EQ(calls(), "call [auth] [status]\n" + env + "call [mcp] [list]\n" + env);
}

// Step names must match exactly: a capital letter, a trailing space or appended shell text makes
// them unknown.
TEST_F(ReadinessTest, UnknownStepsAreRejected) {
  install_fake_claude();
  for (const char* step : {"Claude", "BELEPES", "", "kapcsolat ", "claude; rm -rf ~", "auth"}) {
    auto fix = agent_fix(step, test_setup());
    ASSERT_FALSE(fix) << step;
    EXPECT_EQ(fix.error(), "Ismeretlen lépés.") << step;
  }
  // With no call log, the fake CLI was not started for any of these names, so the rejection comes
  // before any command.
  EXPECT_FALSE(fs::exists(home / "fake-claude" / "calls.log"));
}

// "kapcsolat" runs two commands, and only the second decides the outcome. A registration that
// fails with "already exists" still resolves once the endpoint sign-in succeeds.
TEST_F(ReadinessTest, ClaudeSteps) {
  const struct Row {
    const char* name;
    std::string step;
    std::vector<std::pair<std::string, std::string>> scenes;  // {"key.part", content}
    // An empty string is not the same as nullopt: it means that the step fails without any text,
    // as in the silent sign-in failure. Otherwise the text is standard output followed by standard
    // error, trimmed at both ends with inner line breaks kept.
    std::optional<std::string> error;                         // nullopt: resolves
    std::string calls;
  } rows[] = {
      {"sign in", "belepes", {}, std::nullopt, "call [auth] [login]\n"},
      {"sign in fails silently", "belepes", {{"auth-login.code", "1"}}, "", "call [auth] [login]\n"},
      {"sign in fails with text",
       "belepes",
       {{"auth-login.out", "  Bejelentkezés...\n"}, {"auth-login.err", "\xC3\xA9rv\xC3\xA9nytelen\n\n"}, {"auth-login.code", "2"}},
       "Bejelentkezés...\n\xC3\xA9rv\xC3\xA9nytelen",
       "call [auth] [login]\n"},
      {"registration fails, endpoint sign-in decides",
       "kapcsolat",
       {{"mcp-add-json.err", "already exists\n"}, {"mcp-add-json.code", "1"}},
       std::nullopt,
       "call [mcp] [add-json] [--scope] [user] [taruss-iroda] [{\"type\":\"http\",\"url\":\"" + mcp_url +
           "\"}]\ncall [mcp] [login] [taruss-iroda]\n"},
      {"endpoint sign-in fails",
       "kapcsolat",
       {{"mcp-login.out", "nem sikerült"}, {"mcp-login.code", "1"}},
       "nem sikerült",
       "call [mcp] [add-json] [--scope] [user] [taruss-iroda] [{\"type\":\"http\",\"url\":\"" + mcp_url +
           "\"}]\ncall [mcp] [login] [taruss-iroda]\n"},
  };
  install_fake_claude();
  for (const auto& row : rows) {
    // Without this, a failure code set by one row, such as auth-login.code, would carry over into
    // the next.
    fs::remove_all(home / "fake-claude");
    for (const auto& [file, content] : row.scenes) {
      // "auth-login.code" splits into the key "auth-login" and the part "code".
      auto dot = file.find('.');
      scene(file.substr(0, dot), file.substr(dot + 1), content);
    }
    auto fix = agent_fix(row.step, test_setup());
    if (row.error) {
      ASSERT_FALSE(fix) << row.name;
      EXPECT_EQ(fix.error(), *row.error) << row.name;
    } else {
      // The message is evaluated only when the check fails, so error() is not called on a success.
      EXPECT_TRUE(fix) << row.name << ": " << fix.error();
    }
    // The log also holds environment and directory lines, which the Check test covers, so only the
    // call lines are compared here.
    std::string only_calls;
    std::istringstream log(calls());
    for (std::string line; std::getline(log, line);)
      if (line.starts_with("call ")) only_calls += line + "\n";
    EXPECT_EQ(only_calls, row.calls) << row.name;
  }
}

TEST_F(ReadinessTest, InstallStepRunsTheWholeDownloadedScript) {
  // This script would succeed if it were fetched. Following the redirect would therefore make the
  // last row resolve instead of fail.
  PlainHttpServer plain("echo telepítve http-ről\n");
  const struct Row {
    const char* name;
    std::string url;
    // The text is compared whole, curl's own wording included. In the failing script, "hiba" goes
    // to standard error, exit 5 makes the step fail, and the echo after it is not reached.
    std::optional<std::string> error;
  } rows[] = {
      {"script runs", serve("/install-ok.sh", {200, "echo telepítve\n"}), std::nullopt},
      {"script fails", serve("/install-fails.sh", {200, "echo hiba >&2\nexit 5\necho soha\n"}), "hiba"},
      // A failed download is a failed step, not an empty script that succeeds.
      {"download fails", serve("/missing.sh", {404}), "curl: (22) The requested URL returned error: 404"},
      // Only https fetches what runs as the user, redirects included.
      {"redirect to plain http", serve("/to-http.sh", {302, "", plain.url("/install.sh")}),
       "curl: (1) Protocol \"http\" not supported or disabled in libcurl"},
  };
  for (const auto& row : rows) {
    AgentSetup setup = test_setup();
    setup.install_script_url = row.url;
    auto fix = agent_fix("claude", setup);
    if (row.error) {
      ASSERT_FALSE(fix) << row.name;
      EXPECT_EQ(fix.error(), *row.error) << row.name;
    } else {
      EXPECT_TRUE(fix) << row.name << ": " << fix.error();
    }
  }
}

}  // namespace
