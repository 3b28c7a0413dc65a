// The road from the page to the host, as every web engine takes it: the
// relay's message read strictly, the origin check, the permission check, then
// the program's dispatcher or one of the shell's facilities. Each backend
// carries the messages between the relay and route_call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/runtime.h"

namespace taruss {

// Larger or deeper messages are refused unread: nothing the page sends needs them.
inline constexpr std::size_t bridge_max_message = 1 << 20;
inline constexpr int bridge_max_depth = 64;

struct BridgeCall {
  std::string command;
  nlohmann::json args;
  nlohmann::json id;  // the relay's number for the reply; null when absent
};

// Whether `uri` belongs to the program's own origin (manifest::page_origin).
bool own_origin(std::string_view uri);
// The "Link" header value that has the engine connect to the origin of the
// service address `url` while the page loads; empty unless it is http(s).
std::string preconnect_link_for(const std::string& url);
// Reads the relay's JSON text {id, command, args} strictly.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);
// The grant: program commands to `dispatch`, granted facility operations to
// the shell's facilities, anything else refused with nothing run.
void route_call(const BridgeCall& call, const DispatchFn& dispatch, ReplyFn reply);

// The relay script, to run at document start in the top frame of the page:
// it carries the page's calls to the host and the host's replies and events
// back, over whichever transport the web engine gives.
std::string relay_source();

}  // namespace taruss
