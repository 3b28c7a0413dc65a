// A relay message as the bridge reads it, then the command's arguments as the
// dispatcher and the facilities decode them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/commands.h"
#include "lib/settings_store.h"
#include "manifest/manifest.h"
#include "shell/args.h"
#include "shell/bridge.h"
#include "shell/update_manifest.h"

namespace {

// A window that is there and does everything it is asked.
const WindowOps& quiet_window() {
  static const WindowOps ops{
      .exists = [](std::string_view) { return true; },
      .unminimize = [](std::string_view) -> WindowResult { return {}; },
      .show = [](std::string_view) -> WindowResult { return {}; },
      .center = [](std::string_view) -> WindowResult { return {}; },
      .set_always_on_top = [](std::string_view, bool) -> WindowResult { return {}; },
      .focus = [](std::string_view) -> WindowResult { return {}; },
      .set_min_size = [](std::string_view, int, int) -> WindowResult { return {}; },
      .set_size = [](std::string_view, int, int) -> WindowResult { return {}; },
  };
  return ops;
}

// Commands whose bodies touch files, child processes, worker threads or the
// desktop are decoded here with the decoders they use; the rest run whole.
void decode_only(const BridgeCall& call) {
  const std::string& c = call.command;
  if (c == "save_settings") {
    if (auto value = value_arg(call.args, c, "settings")) {
      auto settings = settings_from_json(*value);
      if (settings && settings_from_json(settings_to_json(*settings)) != settings) std::abort();
    }
  } else if (c == "agent_fix") {
    (void)string_arg(call.args, c, "step");
  } else if (c == "opener.open_url") {
    (void)string_arg(call.args, c, "url");
  } else if (c.starts_with("updater.")) {
    if (auto update = value_arg(call.args, c, "update")) {
      if (auto offer = update_offer_from_json(*update)) (void)update_offer_to_json(*offer).dump();
    }
  }
}

bool runs_whole(const std::string& c) {
  return c == "set_compact_mode" || c == "set_always_on_top" || c == "show_main_window" || c == "needs_install" ||
         c == "agent_cancel" || c == "restart_app" || !(manifest::command_granted(c) || manifest::facility_op_granted(c));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = parse_bridge_call(text);
  if (!call) return 0;
  if (!runs_whole(call->command)) return decode_only(*call), 0;
  static const CommandEnv env{.window = quiet_window(), .restart = [] {}};
  int replies = 0;
  ReplyFn reply = [&](Reply r) {
    ++replies;
    // The bridge hands replies on as the relay's JSON text, odd bytes replaced.
    if (r) (void)r->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  auto dispatch = [](const std::string& command, const nlohmann::json& args, ReplyFn answer) {
    dispatch_command(env, command, args, std::move(answer));
  };
  route_call(*call, dispatch, reply);
  // Every command answers exactly once, except restart_app, which never does.
  if (replies != (call->command == "restart_app" ? 0 : 1)) std::abort();
  return 0;
}
