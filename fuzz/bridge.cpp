// A relay message as the bridge reads it, then the command's arguments as the
// dispatcher and the facilities decode them.
#include <algorithm>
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

using namespace taruss;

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

// The bodies that act only through the command environment run whole; the
// others reach files, child processes or worker threads, so of them only the
// decoding runs. The names must be the table's.
constexpr std::string_view bodies_run_whole[] = {
    "set_compact_mode", "set_always_on_top", "show_main_window", "restart_app", "needs_install",
    "set_tray_state", "show_notification", "withdraw_notification", "agent_cancel",
};

// The facility operations' arguments, decoded as the facilities do.
void decode_facility_args(const BridgeCall& call) {
  const std::string& c = call.command;
  if (c == "opener.open_url") {
    (void)string_arg(call.args, c, "url");
  } else if (c.starts_with("updater.")) {
    if (auto update = value_arg(call.args, c, "update")) {
      if (auto offer = update_offer_from_json(*update)) (void)update_offer_to_json(*offer).dump();
    }
  }
}

// The dispatcher's road through the table, each handler's decoding for
// every name in it.
void dispatch(const CommandEnv& env, const std::string& command, const nlohmann::json& args, ReplyFn reply) {
  const HostCommand* found = find_host_command(command);
  if (!found) return dispatch_command(env, command, args, std::move(reply));
  auto call = found->handler(command, args);
  if (!call) return reply(std::unexpected(call.error()));
  if (std::ranges::find(bodies_run_whole, found->name) != std::end(bodies_run_whole))
    return (*call)(env, std::move(reply));
  // What was read goes back to the page and may come back: it must read the same.
  if (command == "save_settings") {
    auto settings = settings_from_json(args.at("settings"));
    if (!settings || settings_from_json(settings_to_json(*settings)) != settings) std::abort();
  }
  reply(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (std::string_view name : bodies_run_whole)
    if (!find_host_command(name)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto call = parse_bridge_call(text);
  if (!call) return 0;
  if (manifest::facility_op_granted(call->command)) return decode_facility_args(*call), 0;
  static const CommandEnv env{.window = quiet_window(), .restart = [] {}};
  int replies = 0;
  ReplyFn reply = [&](Reply r) {
    ++replies;
    // The bridge hands replies on as the relay's JSON text, odd bytes replaced.
    if (r) (void)r->dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  route_call(*call, [](const std::string& command, const nlohmann::json& args, ReplyFn answer) {
    dispatch(env, command, args, std::move(answer));
  }, reply);
  // Every command answers exactly once, except restart_app, which never does.
  if (replies != (call->command == "restart_app" ? 0 : 1)) std::abort();
  return 0;
}
