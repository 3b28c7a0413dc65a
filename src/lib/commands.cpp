#include "lib/commands.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "agent/agent.h"
#include "lib/settings_store.h"
#include "shell/args.h"

namespace taruss {

namespace {

constexpr std::string_view main_label = "main";

struct Size {
  int width, height;
};
struct WindowMode {
  Size minimum, size;
};
// Each mode lists its minimum first, then its size. The size must not be below the minimum, or the
// window could not take it.
constexpr WindowMode full_mode{{380, 520}, {410, 640}};
constexpr WindowMode compact_mode{{250, 130}, {260, 150}};

// Success without a value becomes JSON null; an error passes on its text.
Reply from(const std::expected<void, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  return nullptr;
}

// `to_json` runs only on success, so it needs no error case of its own.
template <typename T>
Reply from(const std::expected<T, std::string>& result, auto to_json) {
  if (!result) return std::unexpected(result.error());
  return to_json(*result);
}

// A missing main window is no error: the answer is null, as after success. If a step fails, the
// ones before it stay in effect.
Reply set_compact_mode(const WindowOps& w, bool compact, bool always_on_top) {
  if (!w.exists(main_label)) return nullptr;
  const WindowMode& mode = compact ? compact_mode : full_mode;
  // The minimum goes first: the window is never smaller than its minimum, so
  // a smaller size asked for before a lower minimum would not take.
  if (auto r = w.set_min_size(main_label, mode.minimum.width, mode.minimum.height); !r) return from(r);
  if (auto r = w.set_size(main_label, mode.size.width, mode.size.height); !r) return from(r);
  if (auto r = w.set_always_on_top(main_label, always_on_top); !r) return from(r);
  // Only the return to full size centres the window; a compact one stays where it is.
  if (!compact) (void)w.center(main_label);
  (void)w.focus(main_label);
  return nullptr;
}

Reply set_always_on_top(const WindowOps& w, bool enabled) {
  if (!w.exists(main_label)) return nullptr;
  return from(w.set_always_on_top(main_label, enabled));
}

// Only the focus step's failure reaches the page; the four steps before it are best effort.
Reply show_main_window(const WindowOps& w, bool always_on_top) {
  if (!w.exists(main_label)) return nullptr;
  (void)w.unminimize(main_label);
  (void)w.show(main_label);
  (void)w.center(main_label);
  (void)w.set_always_on_top(main_label, always_on_top);
  return from(w.focus(main_label));
}

// A run that ended badly still gets a successful reply, with "ok" false. The error reply is for a
// run that gave no outcome.
Reply agent_result_json(const AgentRunResult& r) { return nlohmann::json{{"ok", r.ok}, {"text", r.text}}; }

// The assistant's commands: a fresh cancel flag, then the blocking body on a worker.
void run_agent(std::function<Reply()> work, ReplyFn reply) {
  // Cleared here, before the hand-over, so that an earlier cancel does not stop this run. Clearing
  // it on the worker could wipe out a cancel that came in while the work was waiting to start.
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

// The settings record the page sends, read as the store reads its file.
std::expected<DesktopSettings, std::string> settings_arg(const nlohmann::json& args, std::string_view command) {
  auto value = value_arg(args, command, "settings");
  if (!value) return std::unexpected(value.error());
  auto settings = settings_from_json(*value);
  if (!settings) return std::unexpected(argument_error(command, "settings", settings.error()));
  return settings;
}

// The body bound to its decoded arguments, or the error of the first argument
// (in the order given) that did not decode. Decoding has no effects, so all of
// them may be read before the first failure is picked.
template <typename Body, typename... T>
CommandCall bound(Body body, std::expected<T, std::string>... decoded) {
  std::optional<std::string> error;
  [[maybe_unused]] auto note = [&](const auto& d) {
    if (!error && !d) error = d.error();
  };
  (note(decoded), ...);
  if (error) return std::unexpected(*error);
  return [body, values = std::tuple<T...>{std::move(*decoded)...}](const CommandEnv& env, ReplyFn reply) {
    std::apply([&](const T&... value) { body(env, std::move(reply), value...); }, values);
  };
}

using Args = const nlohmann::json&;

// Every command the host answers, each with its argument decoding and its
// body. The page may call only what the manifest's grant names; a test holds
// the two together.
constexpr HostCommand each_command_with_its_handler[] = {
    {"load_settings",
     [](std::string_view, Args) {
       return bound([](const CommandEnv&, ReplyFn reply) {
         reply(from(load_settings(), [](const DesktopSettings& s) { return settings_to_json(s); }));
       });
     }},
    {"save_settings",
     [](std::string_view name, Args args) {
       return bound([](const CommandEnv&, ReplyFn reply, const DesktopSettings& s) { reply(from(save_settings(s))); },
                    settings_arg(args, name));
     }},
    {"clear_settings",
     [](std::string_view, Args) {
       return bound([](const CommandEnv&, ReplyFn reply) { reply(from(clear_settings())); });
     }},
    {"set_compact_mode",
     [](std::string_view name, Args args) {
       return bound([](const CommandEnv& env, ReplyFn reply, bool compact,
                       bool on_top) { reply(set_compact_mode(env.window, compact, on_top)); },
                    bool_arg(args, name, "compact"), bool_arg(args, name, "alwaysOnTop"));
     }},
    {"set_always_on_top",
     [](std::string_view name, Args args) {
       return bound([](const CommandEnv& env, ReplyFn reply, bool on) { reply(set_always_on_top(env.window, on)); },
                    bool_arg(args, name, "enabled"));
     }},
    {"show_main_window",
     [](std::string_view name, Args args) {
       return bound(
           [](const CommandEnv& env, ReplyFn reply, bool on_top) { reply(show_main_window(env.window, on_top)); },
           bool_arg(args, name, "alwaysOnTop"));
     }},
    {"restart_app",
     [](std::string_view, Args) {
       // Never replies: the process ends and starts anew.
       return bound([](const CommandEnv& env, ReplyFn) { env.restart(); });
     }},
    {"needs_install",
     [](std::string_view, Args) { return bound([](const CommandEnv&, ReplyFn reply) { reply(false); }); }},
    {"set_tray_state",
     [](std::string_view name, Args args) {
       return bound(
           [](const CommandEnv& env, ReplyFn reply, bool running, const std::string& company, long long elapsed) {
             if (env.show_tray) env.show_tray(running, company, elapsed);
             reply(nullptr);
           },
           bool_arg(args, name, "running"), string_arg(args, name, "company"),
           integer_arg(args, name, "elapsedSeconds"));
     }},
    {"show_notification",
     [](std::string_view name, Args args) {
       return bound(
           [](const CommandEnv& env, ReplyFn reply, const std::string& tag, const std::string& text,
              const std::vector<NotificationAction>& actions) {
             if (env.show_notification) env.show_notification(tag, text, actions);
             reply(nullptr);
           },
           string_arg(args, name, "tag"), string_arg(args, name, "text"), actions_arg(args, name));
     }},
    {"withdraw_notification",
     [](std::string_view name, Args args) {
       return bound(
           [](const CommandEnv& env, ReplyFn reply, const std::string& tag) {
             if (env.withdraw_notification) env.withdraw_notification(tag);
             reply(nullptr);
           },
           string_arg(args, name, "tag"));
     }},
    {"get_idle_time",
     [](std::string_view, Args) {
       return bound([](const CommandEnv& env, ReplyFn reply) {
         if (!env.idle_ms) return reply(std::unexpected(std::string("idle time is not available")));
         run_blocking(
             [idle = env.idle_ms] { return from(idle(), [](std::uint64_t ms) { return nlohmann::json(ms); }); },
             std::move(reply));
       });
     }},
    {"agent_cancel",
     [](std::string_view, Args) {
       return bound([](const CommandEnv&, ReplyFn reply) {
         cancel_requested.store(true);
         reply(nullptr);
       });
     }},
    {"agent_check",
     [](std::string_view, Args) {
       return bound([](const CommandEnv&, ReplyFn reply) {
         run_agent([] { return from(agent_check(), [](const std::string& code) { return nlohmann::json(code); }); },
                   std::move(reply));
       });
     }},
    {"agent_fix",
     [](std::string_view name, Args args) {
       return bound(
           [](const CommandEnv&, ReplyFn reply, const std::string& step) {
             run_agent([step] { return from(agent_fix(step)); }, std::move(reply));
           },
           string_arg(args, name, "step"));
     }},
    {"agent_run",
     [](std::string_view, Args) {
       return bound([](const CommandEnv&, ReplyFn reply) {
         run_agent([] { return from(agent_run(), agent_result_json); }, std::move(reply));
       });
     }},
};

}  // namespace

std::span<const HostCommand> host_commands() { return each_command_with_its_handler; }

const HostCommand* find_host_command(std::string_view name) {
  auto it = std::ranges::find(each_command_with_its_handler, name, &HostCommand::name);
  return it == std::end(each_command_with_its_handler) ? nullptr : &*it;
}

void dispatch_command(const CommandEnv& env, const std::string& command, const nlohmann::json& args, ReplyFn reply) {
  const HostCommand* found = find_host_command(command);
  if (!found) return reply(std::unexpected("command " + command + " not found"));
  auto call = found->handler(command, args);
  if (!call) return reply(std::unexpected(call.error()));
  (*call)(env, std::move(reply));
}

}  // namespace taruss
