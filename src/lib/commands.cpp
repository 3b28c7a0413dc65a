#include "lib/commands.h"

#include <algorithm>

#include "agent/agent.h"
#include "lib/settings_store.h"
#include "shell/args.h"

namespace {

constexpr std::string_view main_label = "main";

struct Size {
  int width, height;
};
struct WindowMode {
  Size minimum, size;
};
constexpr WindowMode full_mode{{380, 520}, {410, 640}};
constexpr WindowMode compact_mode{{250, 130}, {260, 150}};

Reply from(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

template <typename T>
Reply from(const std::expected<T, std::string>& result, auto to_json) {
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

Reply set_compact_mode(const WindowOps& w, bool compact, bool always_on_top) {
  if (!w.exists(main_label)) return nullptr;
  const WindowMode& mode = compact ? compact_mode : full_mode;
  // The minimum goes first: the window is never smaller than its minimum, so
  // a smaller size asked for before a lower minimum would not take.
  if (auto r = w.set_min_size(main_label, mode.minimum.width, mode.minimum.height); !r) return from(r);
  if (auto r = w.set_size(main_label, mode.size.width, mode.size.height); !r) return from(r);
  if (auto r = w.set_always_on_top(main_label, always_on_top); !r) return from(r);
  if (!compact) (void)w.center(main_label);
  (void)w.focus(main_label);
  return nullptr;
}

Reply set_always_on_top(const WindowOps& w, bool enabled) {
  if (!w.exists(main_label)) return nullptr;
  return from(w.set_always_on_top(main_label, enabled));
}

Reply show_main_window(const WindowOps& w, bool always_on_top) {
  if (!w.exists(main_label)) return nullptr;
  (void)w.unminimize(main_label);
  (void)w.show(main_label);
  (void)w.center(main_label);
  (void)w.set_always_on_top(main_label, always_on_top);
  return from(w.focus(main_label));
}

Reply agent_result_json(const AgentRunResult& r) { return nlohmann::json{{"ok", r.ok}, {"text", r.text}}; }

// The assistant's commands: a fresh cancel flag, then the blocking body on a worker.
void run_agent(std::function<Reply()> work, ReplyFn reply) {
  cancel_requested.store(false);
  run_blocking(std::move(work), std::move(reply));
}

// The notification's buttons: a list of {id, label} texts, each of them there.
std::expected<std::vector<NotificationAction>, std::string> actions_arg(const nlohmann::json& args,
                                                                         std::string_view command) {
  auto value = value_arg(args, command, "actions");
  if (!value) return std::unexpected(value.error());
  auto wrong = [&](std::string problem) { return std::unexpected(argument_error(command, "actions", problem)); };
  if (!value->is_array()) return wrong(std::string("invalid type: ") + value->type_name() + ", expected an array");
  std::vector<NotificationAction> actions;
  for (const auto& item : *value) {
    if (!item.is_object() || !item.contains("id") || !item.contains("label") || !item["id"].is_string() ||
        !item["label"].is_string())
      return wrong("expected objects with the texts id and label");
    actions.push_back({item["id"].get<std::string>(), item["label"].get<std::string>()});
  }
  return actions;
}

}  // namespace

void dispatch_command(const CommandEnv& env, const std::string& command, const nlohmann::json& args, ReplyFn reply) {
  const WindowOps& w = env.window;
  if (command == "load_settings")
    return reply(from(load_settings(), [](const DesktopSettings& s) { return settings_to_json(s); }));
  if (command == "save_settings") {
    auto value = value_arg(args, command, "settings");
    if (!value) return reply(std::unexpected(value.error()));
    auto settings = settings_from_json(*value);
    if (!settings) return reply(std::unexpected(argument_error(command, "settings", settings.error())));
    return reply(from(save_settings(*settings)));
  }
  if (command == "clear_settings") return reply(from(clear_settings()));
  if (command == "set_compact_mode") {
    auto compact = bool_arg(args, command, "compact");
    if (!compact) return reply(std::unexpected(compact.error()));
    auto on_top = bool_arg(args, command, "alwaysOnTop");
    if (!on_top) return reply(std::unexpected(on_top.error()));
    return reply(set_compact_mode(w, *compact, *on_top));
  }
  if (command == "set_always_on_top") {
    auto enabled = bool_arg(args, command, "enabled");
    if (!enabled) return reply(std::unexpected(enabled.error()));
    return reply(set_always_on_top(w, *enabled));
  }
  if (command == "show_main_window") {
    auto on_top = bool_arg(args, command, "alwaysOnTop");
    if (!on_top) return reply(std::unexpected(on_top.error()));
    return reply(show_main_window(w, *on_top));
  }
  if (command == "restart_app") {
    // Never replies: the process ends and starts anew.
    env.restart();
    return;
  }
  if (command == "needs_install") return reply(false);
  if (command == "set_tray_state") {
    auto running = bool_arg(args, command, "running");
    if (!running) return reply(std::unexpected(running.error()));
    auto company = string_arg(args, command, "company");
    if (!company) return reply(std::unexpected(company.error()));
    auto elapsed = integer_arg(args, command, "elapsedSeconds");
    if (!elapsed) return reply(std::unexpected(elapsed.error()));
    if (env.show_tray) env.show_tray(*running, *company, *elapsed);
    return reply(nullptr);
  }
  if (command == "show_notification") {
    auto tag = string_arg(args, command, "tag");
    if (!tag) return reply(std::unexpected(tag.error()));
    auto text = string_arg(args, command, "text");
    if (!text) return reply(std::unexpected(text.error()));
    auto actions = actions_arg(args, command);
    if (!actions) return reply(std::unexpected(actions.error()));
    if (env.show_notification) env.show_notification(*tag, *text, *actions);
    return reply(nullptr);
  }
  if (command == "withdraw_notification") {
    auto tag = string_arg(args, command, "tag");
    if (!tag) return reply(std::unexpected(tag.error()));
    if (env.withdraw_notification) env.withdraw_notification(*tag);
    return reply(nullptr);
  }
  if (command == "get_idle_time") {
    if (!env.idle_ms) return reply(std::unexpected(std::string("idle time is not available")));
    return run_blocking([idle = env.idle_ms] { return from(idle(), [](std::uint64_t ms) { return nlohmann::json(ms); }); },
                        std::move(reply));
  }
  if (command == "agent_cancel") {
    cancel_requested.store(true);
    return reply(nullptr);
  }
  if (command == "agent_check")
    return run_agent([] { return from(agent_check(), [](const std::string& code) { return nlohmann::json(code); }); },
                     std::move(reply));
  if (command == "agent_fix") {
    auto step = string_arg(args, command, "step");
    if (!step) return reply(std::unexpected(step.error()));
    return run_agent(
[step = *step] { return from(agent_fix(step)); }, std::move(reply));
  }
  if (command == "agent_run")
    return run_agent([] { return from(agent_run(), agent_result_json); }, std::move(reply));
  reply(std::unexpected("command " + command + " not found"));
}
