// The bridge's reading of the relay's messages, the origin check, the grant,
// and the link opener's scheme rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/opener.h"
#include "shell/bridge.h"

using namespace taruss;

namespace {

using nlohmann::json;

TEST(Bridge, ParsesOnlyWellFormedCalls) {
  std::string deep = "{\"command\":\"needs_install\",\"args\":";
  for (int i = 0; i < 100; ++i) deep += "{\"a\":";
  deep += "1" + std::string(100, '}') + "}";
  struct Row {
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Row> rows = {
      {R"({"command":"needs_install","args":{}})", ""},
      {R"({"command":"set_compact_mode","args":{"compact":true},"extra":1})", ""},
      {R"([1,2])", "malformed bridge message: not an object"},
      {R"("text")", "malformed bridge message: not an object"},
      {R"({"args":{}})", "malformed bridge message: no command name"},
      {R"({"command":7,"args":{}})", "malformed bridge message: no command name"},
      {R"({"command":"","args":{}})", "malformed bridge message: no command name"},
      {R"({"command":"needs_install"})", "malformed bridge message: args of `needs_install` is not an object"},
      {R"({"command":"needs_install","args":null})", "malformed bridge message: args of `needs_install` is not an object"},
      {R"({"command":"needs_install","args":[]})", "malformed bridge message: args of `needs_install` is not an object"},
      {"{\"command\":\"needs_install\",\"args\":{}", "malformed bridge message: "},
      {"", "malformed bridge message: "},
      {deep, "malformed bridge message: nested too deeply"},
      {"{\"command\":\"x\",\"args\":{\"s\":\"" + std::string(bridge_max_message, 'a') + "\"}}",
       "malformed bridge message: too large"},
  };
  for (const auto& row : rows) {
    auto call = parse_bridge_call(row.text);
    if (row.error.empty()) {
      EXPECT_TRUE(call.has_value()) << row.text << ": " << call.error();
    } else {
      ASSERT_FALSE(call.has_value()) << row.text.substr(0, 80);
      EXPECT_TRUE(call.error().starts_with(row.error)) << call.error();
    }
  }
  auto call = parse_bridge_call(R"({"command":"set_always_on_top","args":{"enabled":false}})");
  ASSERT_TRUE(call);
  EXPECT_EQ(call->command, "set_always_on_top");
  EXPECT_EQ(call->args, (json{{"enabled", false}}));
}

TEST(Bridge, OwnOriginIsExactlyTarussLocalhost) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"taruss://localhost/index.html", true},
      {"taruss://localhost/assets/x.js?v=1#top", true},
      {"taruss://localhost", true},
      {"taruss://localhost.evil/index.html", false},
      {"taruss://user@localhost/index.html", false},
      {"taruss://localhost:8080/index.html", false},
      {"taruss://other/index.html", false},
      {"http://localhost/index.html", false},
      {"https://taruss.hu/", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"data:text/html,x", false},
      {"", false},
  };
  for (const auto& [uri, ours] : rows) EXPECT_EQ(own_origin(uri), ours) << uri;
}

TEST(Bridge, GrantSendsCommandsToTheDispatcherAndRefusesTheRest) {
  struct Row {
    std::string command;
    bool dispatched;
    std::string error;  // expected when not dispatched
  };
  const std::vector<Row> rows = {
      {"set_compact_mode", true, ""},
      {"clear_settings", true, ""},
      {"agent_cancel", true, ""},
      {"set_size", false, "command `set_size` is not allowed"},
      {"window.set_size", false, "command `window.set_size` is not allowed"},
      {"opener.reveal_item_in_dir", false, "command `opener.reveal_item_in_dir` is not allowed"},
      {"opener.open_url", false, "invalid args `url` for command `opener.open_url`: missing required key url"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> dispatched;
    DispatchFn dispatch = [&](const std::string& command, const json&, ReplyFn reply) {
      dispatched.push_back(command);
      reply(nullptr);
    };
    std::optional<Reply> answer;
    route_call({row.command, json::object(), nullptr}, dispatch, [&](Reply r) { answer = std::move(r); });
    ASSERT_TRUE(answer.has_value()) << row.command;
    if (row.dispatched) {
      EXPECT_EQ(dispatched, std::vector<std::string>{row.command});
    } else {
      EXPECT_TRUE(dispatched.empty()) << row.command;
      ASSERT_FALSE(answer->has_value()) << row.command;
      EXPECT_EQ(answer->error(), row.error);
    }
  }
}

TEST(Opener, AllowsOnlyTheFourSchemes) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"https://example.invalid/a?b=c", true},
      {"HTTPS://example.invalid/", true},
      {"http://example.invalid", true},
      {"mailto:a@example.invalid", true},
      {"tel:+3612345678", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,x", false},
      {"ftp://example.invalid/", false},
      {"http:example.invalid", false},
      {"https://a\nb", false},
      {"https://a\x7f", false},
      {"", false},
  };
  for (const auto& [url, allowed] : rows) EXPECT_EQ(opener_allows(url), allowed) << "url: " << url;
  EXPECT_FALSE(open_url("file:///etc/passwd").has_value());
}

}  // namespace

namespace {

TEST(Bridge, PreconnectLinkNamesOnlyTheServiceOrigin) {
  struct Row {
    std::string url;
    std::string link;  // empty: no header
  };
  const std::vector<Row> rows = {
      {"http://127.0.0.1:9/app/timer/api", "<http://127.0.0.1:9>; rel=preconnect; crossorigin"},
      {"https://taruss.hu/app/timer/api", "<https://taruss.hu>; rel=preconnect; crossorigin"},
      {"https://user:secret@taruss.hu:8443/api?x=1#y", "<https://taruss.hu:8443>; rel=preconnect; crossorigin"},
      {"http://[::1]:8080/api", "<http://[::1]:8080>; rel=preconnect; crossorigin"},
      {"ftp://taruss.hu/api", ""},
      {"taruss://localhost/index.html", ""},
      {"file:///etc/passwd", ""},
      {"", ""},
      {"nem cím", ""},
      {"http://a>b/api", ""},
      {"http://a;b,c/api", ""},
      {"http://a\r\nSet-Cookie: x/api", ""},
      {"http://:8080/api", ""},
      {"http://", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(preconnect_link_for(row.url), row.link) << row.url;
}

}  // namespace
