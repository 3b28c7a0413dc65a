// The command table against a recording fake window: argument decoding, the
// order and sizes of the window operations, and which failures count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../common/temp_files.h"
#include "agent/agent.h"
#include "lib/commands.h"
#include "manifest/manifest.h"

using namespace taruss;

namespace {

using nlohmann::json;
using Calls = std::vector<std::string>;

// Records every operation on the window `main`; the operations named in
// `failing` fail with "<name> failed".
struct FakeWindow {
  bool present = true;
  std::set<std::string> failing;
  Calls calls;
  WindowOps ops;

  FakeWindow() {
    auto op = [this](const std::string& name, std::string_view label) -> WindowResult {
      EXPECT_EQ(label, "main");
      calls.push_back(name);
      if (failing.contains(name.substr(0, name.find(' ')))) return std::unexpected(name.substr(0, name.find(' ')) + " failed");
      return {};
    };
    auto sized = [](const char* name, int w, int h) {
      return std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h);
    };
    ops.exists = [this](std::string_view label) { return present && label == "main"; };
    ops.unminimize = [op](std::string_view l) { return op("unminimize", l); };
    ops.show = [op](std::string_view l) { return op("show", l); };
    ops.center = [op](std::string_view l) { return op("center", l); };
    ops.focus = [op](std::string_view l) { return op("focus", l); };
    ops.set_always_on_top = [op](std::string_view l, bool on) { return op(on ? "on_top true" : "on_top false", l); };
    ops.set_min_size = [op, sized](std::string_view l, int w, int h) { return op(sized("min", w, h), l); };
    ops.set_size = [op, sized](std::string_view l, int w, int h) { return op(sized("size", w, h), l); };
  }
};

struct Outcome {
  bool answered = false;
  Reply reply = nullptr;
};

struct Dispatcher {
  FakeWindow window;
  int restarts = 0;
  CommandEnv env{.window = window.ops, .restart = [this] { ++restarts; }};

  Outcome call(const std::string& command, const json& args) {
    Outcome out;
    dispatch_command(env, command, args, [&](Reply r) {
      EXPECT_FALSE(out.answered) << command << " answered twice";
      out.answered = true;
      out.reply = std::move(r);
    });
    return out;
  }
};

// The grant is the page's allow-list, kept apart from the table on purpose;
// the two must still agree: nothing granted without a handler, and no handler
// the page cannot reach unless it is the host's own, with the reason here.
TEST(Commands, TheGrantAndTheTableNameTheSameCommands) {
  const std::vector<std::pair<std::string_view, std::string_view>> host_only = {};
  std::set<std::string_view> handled;
  for (const HostCommand& c : host_commands()) {
    EXPECT_TRUE(handled.insert(c.name).second) << c.name << " has two rows";
    EXPECT_NE(c.handler, nullptr) << c.name;
    bool own = std::ranges::any_of(host_only, [&](const auto& row) { return row.first == c.name; });
    EXPECT_NE(manifest::command_granted(c.name), own) << c.name << " is neither granted nor host-only (or both)";
  }
  for (std::string_view name : manifest::granted_commands)
    EXPECT_TRUE(handled.contains(name)) << name << " is granted but has no handler";
}

TEST(Commands, BadArgumentsAreRejectedBeforeTheBodyRuns) {
  struct Row {
    std::string command;
    json args;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"set_compact_mode", {{"compact", true}},
       "invalid args `alwaysOnTop` for command `set_compact_mode`: missing required key alwaysOnTop"},
      {"set_compact_mode", {{"compact", "yes"}, {"alwaysOnTop", true}},
       "invalid args `compact` for command `set_compact_mode`: invalid type: string, expected a boolean"},
      {"set_always_on_top", json::object(),
       "invalid args `enabled` for command `set_always_on_top`: missing required key enabled"},
      {"show_main_window", {{"alwaysOnTop", 1}},
       "invalid args `alwaysOnTop` for command `show_main_window`: invalid type: number, expected a boolean"},
      {"show_main_window", {{"alwaysOnTop", nullptr}},
       "invalid args `alwaysOnTop` for command `show_main_window`: invalid type: null, expected a boolean"},
      {"agent_fix", {{"step", 3}}, "invalid args `step` for command `agent_fix`: invalid type: number, expected a string"},
      {"agent_fix", json::object(), "invalid args `step` for command `agent_fix`: missing required key step"},
      {"save_settings", json::object(), "invalid args `settings` for command `save_settings`: missing required key settings"},
      {"set_tray_state", {{"running", true}, {"elapsedSeconds", 5}},
       "invalid args `company` for command `set_tray_state`: missing required key company"},
      {"set_tray_state", {{"running", true}, {"company", "Acme"}, {"elapsedSeconds", 1.5}},
       "invalid args `elapsedSeconds` for command `set_tray_state`: invalid type: number, expected a whole number"},
      {"set_tray_state", {{"running", true}, {"company", "Acme"}, {"elapsedSeconds", 1e300}},
       "invalid args `elapsedSeconds` for command `set_tray_state`: invalid type: number, expected a whole number"},
      {"set_tray_state", {{"running", true}, {"company", "Acme"}, {"elapsedSeconds", "60"}},
       "invalid args `elapsedSeconds` for command `set_tray_state`: invalid type: string, expected a whole number"},
      {"show_notification", {{"tag", "x"}, {"actions", json::array()}},
       "invalid args `text` for command `show_notification`: missing required key text"},
      {"show_notification", {{"tag", 7}, {"text", "t"}, {"actions", json::array()}},
       "invalid args `tag` for command `show_notification`: invalid type: number, expected a string"},
      {"show_notification", {{"tag", "x"}, {"text", "t"}},
       "invalid args `actions` for command `show_notification`: missing required key actions"},
      {"show_notification", {{"tag", "x"}, {"text", "t"}, {"actions", "Leállítás"}},
       "invalid args `actions` for command `show_notification`: invalid type: string, expected an array"},
      {"show_notification", {{"tag", "x"}, {"text", "t"}, {"actions", {{{"id", "stop"}}}}},
       "invalid args `actions` for command `show_notification`: expected objects with the texts id and label"},
      {"show_notification", {{"tag", "x"}, {"text", "t"}, {"actions", {{{"id", "stop"}, {"label", 1}}}}},
       "invalid args `actions` for command `show_notification`: expected objects with the texts id and label"},
      {"show_notification", {{"tag", "x"}, {"text", "t"}, {"actions", {"stop"}}},
       "invalid args `actions` for command `show_notification`: expected objects with the texts id and label"},
      {"withdraw_notification", json::object(),
       "invalid args `tag` for command `withdraw_notification`: missing required key tag"},
      {"set_size", {{"width", 1}, {"height", 1}}, "command set_size not found"},
      {"Set_Compact_Mode", {{"compact", true}, {"alwaysOnTop", true}}, "command Set_Compact_Mode not found"},
  };
  for (const auto& row : rows) {
    Dispatcher d;
    // agent_fix would clear the flag first if its body started.
    cancel_requested.store(true);
    Outcome out = d.call(row.command, row.args);
    ASSERT_TRUE(out.answered) << row.command;
    ASSERT_FALSE(out.reply.has_value()) << row.command << " " << row.args;
    EXPECT_EQ(out.reply.error(), row.error);
    EXPECT_TRUE(d.window.calls.empty()) << row.command;
    EXPECT_TRUE(cancel_requested.load()) << row.command;
  }
  cancel_requested.store(false);
}

TEST(Commands, TrayStateReachesTheTrayAndTouchesNoWindow) {
  Dispatcher d;
  std::vector<std::string> shown;
  d.env.show_tray = [&](bool running, const std::string& company, long long elapsed) {
    shown.push_back((running ? "running " : "idle ") + company + " " + std::to_string(elapsed));
  };
  // The page's numbers arrive as doubles; a whole one is a whole number.
  EXPECT_TRUE(d.call("set_tray_state", {{"running", true}, {"company", "Acme Kft."}, {"elapsedSeconds", 3600.0}}).reply);
  EXPECT_TRUE(d.call("set_tray_state", {{"running", false}, {"company", ""}, {"elapsedSeconds", 0}}).reply);
  EXPECT_EQ(shown, (std::vector<std::string>{"running Acme Kft. 3600", "idle  0"}));
  EXPECT_TRUE(d.window.calls.empty());
}

TEST(Commands, NotificationsReachTheNotifierAndTouchNoWindow) {
  Dispatcher d;
  std::vector<std::string> seen;
  d.env.show_notification = [&](const std::string& tag, const std::string& text,
                                const std::vector<NotificationAction>& actions) {
    std::string line = "show " + tag + " " + text;
    for (const auto& a : actions) line += " [" + a.id + ":" + a.label + "]";
    seen.push_back(line);
  };
  d.env.withdraw_notification = [&](const std::string& tag) { seen.push_back("withdraw " + tag); };
  json actions = {{{"id", "stop"}, {"label", "Leállítás"}}, {{"id", "snooze"}, {"label", "Fut tovább"}}};
  EXPECT_TRUE(d.call("show_notification", {{"tag", "running"}, {"text", "A mérés 8 órája fut."}, {"actions", actions}}).reply);
  EXPECT_TRUE(d.call("show_notification", {{"tag", "idle"}, {"text", "Nincs futó mérés."}, {"actions", json::array()}}).reply);
  EXPECT_TRUE(d.call("withdraw_notification", {{"tag", "running"}}).reply);
  EXPECT_EQ(seen, (std::vector<std::string>{"show running A mérés 8 órája fut. [stop:Leállítás] [snooze:Fut tovább]",
                                            "show idle Nincs futó mérés.", "withdraw running"}));
  EXPECT_TRUE(d.window.calls.empty());
}

TEST(Commands, WindowCommandsApplyTheirStepsInOrder) {
  struct Row {
    std::string command;
    json args;
    Calls calls;
  };
  const std::vector<Row> rows = {
      {"set_compact_mode", {{"compact", true}, {"alwaysOnTop", false}},
       {"min 250x130", "size 260x150", "on_top false", "focus"}},
      {"set_compact_mode", {{"compact", false}, {"alwaysOnTop", true}},
       {"min 380x520", "size 410x640", "on_top true", "center", "focus"}},
      {"set_always_on_top", {{"enabled", false}}, {"on_top false"}},
      {"set_always_on_top", {{"enabled", true}}, {"on_top true"}},
      {"show_main_window", {{"alwaysOnTop", false}}, {"unminimize", "show", "center", "on_top false", "focus"}},
  };
  for (const auto& row : rows) {
    Dispatcher d;
    Outcome out = d.call(row.command, row.args);
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.reply.has_value()) << row.command << ": " << out.reply.error();
    EXPECT_EQ(*out.reply, nullptr);
    EXPECT_EQ(d.window.calls, row.calls) << row.command << " " << row.args;
  }
}

TEST(Commands, OnlyTheNamedWindowFailuresFailTheCall) {
  struct Row {
    std::string command;
    json args;
    std::string failing;
    Calls calls;
    std::string error;  // empty: success
  };
  const json compact = {{"compact", true}, {"alwaysOnTop", true}};
  const json full = {{"compact", false}, {"alwaysOnTop", true}};
  const std::vector<Row> rows = {
      {"set_compact_mode", compact, "min", {"min 250x130"}, "min failed"},
      {"set_compact_mode", compact, "size", {"min 250x130", "size 260x150"}, "size failed"},
      {"set_compact_mode", compact, "on_top", {"min 250x130", "size 260x150", "on_top true"}, "on_top failed"},
      {"set_compact_mode", compact, "focus", {"min 250x130", "size 260x150", "on_top true", "focus"}, ""},
      {"set_compact_mode", full, "center", {"min 380x520", "size 410x640", "on_top true", "center", "focus"}, ""},
      {"set_always_on_top", {{"enabled", true}}, "on_top", {"on_top true"}, "on_top failed"},
      {"show_main_window", {{"alwaysOnTop", true}}, "on_top",
       {"unminimize", "show", "center", "on_top true", "focus"}, ""},
      {"show_main_window", {{"alwaysOnTop", true}}, "unminimize",
       {"unminimize", "show", "center", "on_top true", "focus"}, ""},
      {"show_main_window", {{"alwaysOnTop", true}}, "focus",
       {"unminimize", "show", "center", "on_top true", "focus"}, "focus failed"},
  };
  for (const auto& row : rows) {
    Dispatcher d;
    d.window.failing = {row.failing};
    Outcome out = d.call(row.command, row.args);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(d.window.calls, row.calls) << row.command << " failing " << row.failing;
    if (row.error.empty()) {
      EXPECT_TRUE(out.reply.has_value()) << row.command << " failing " << row.failing;
    } else {
      ASSERT_FALSE(out.reply.has_value()) << row.command << " failing " << row.failing;
      EXPECT_EQ(out.reply.error(), row.error);
    }
  }
}

TEST(Commands, WithoutTheWindowTheWindowCommandsSucceedAndDoNothing) {
  const std::vector<std::pair<std::string, json>> rows = {
      {"set_compact_mode", {{"compact", true}, {"alwaysOnTop", true}}},
      {"set_always_on_top", {{"enabled", true}}},
      {"show_main_window", {{"alwaysOnTop", true}}},
  };
  for (const auto& [command, args] : rows) {
    Dispatcher d;
    d.window.present = false;
    Outcome out = d.call(command, args);
    ASSERT_TRUE(out.answered);
    ASSERT_TRUE(out.reply.has_value()) << command;
    EXPECT_EQ(*out.reply, nullptr);
    EXPECT_TRUE(d.window.calls.empty()) << command;
  }
}

TEST(Commands, ApplicationCommands) {
  Dispatcher d;
  Outcome install = d.call("needs_install", json::object());
  ASSERT_TRUE(install.answered && install.reply.has_value());
  EXPECT_EQ(*install.reply, false);

  cancel_requested.store(false);
  Outcome cancel = d.call("agent_cancel", json::object());
  ASSERT_TRUE(cancel.answered && cancel.reply.has_value());
  EXPECT_EQ(*cancel.reply, nullptr);
  EXPECT_TRUE(cancel_requested.load());
  cancel_requested.store(false);

  // The restart never answers: the process is gone before it could.
  Outcome restart = d.call("restart_app", json::object());
  EXPECT_FALSE(restart.answered);
  EXPECT_EQ(d.restarts, 1);
  EXPECT_TRUE(d.window.calls.empty());
}

// The page gets the settings record with its keys in the record's order, as
// the file has them.
TEST(Commands, LoadSettingsAnswersInTheRecordsOrder) {
  testfiles::TempDir home;
  const char* names[] = {"XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  std::vector<std::optional<std::string>> saved;
  for (const char* name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    ::setenv(name, (home.path / name).c_str(), 1);
  }
  Dispatcher d;
  Outcome saved_call = d.call("save_settings", {{"settings", {{"agent_enabled", true}, {"token", "t-1"}}}});
  ASSERT_TRUE(saved_call.answered && saved_call.reply.has_value()) << saved_call.reply.error();
  Outcome loaded = d.call("load_settings", json::object());
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (saved[i]) ::setenv(names[i], saved[i]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
  ASSERT_TRUE(loaded.answered && loaded.reply.has_value()) << loaded.reply.error();
  std::vector<std::string> keys;
  for (const auto& [key, value] : loaded.reply->items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"api_base_url", "token", "device_uuid", "device_name", "always_on_top",
                                            "autostart", "agent_enabled"}));
  EXPECT_EQ(loaded.reply->at("token"), "t-1");
}

}  // namespace
