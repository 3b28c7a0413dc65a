// The road from the page to the host: a relay in an isolated script world of
// the top frame, a message handler with reply, the permission check, then the
// program's dispatcher or one of the shell's facilities.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "shell/runtime.h"

// Larger or deeper messages are refused unread: nothing the page sends needs them.
inline constexpr std::size_t bridge_max_message = 1 << 20;
inline constexpr int bridge_max_depth = 64;

struct BridgeCall {
  std::string command;
  nlohmann::json args;
};

// Whether `uri` belongs to the program's own origin (taruss://localhost).
bool own_origin(std::string_view uri);
// The "Link" header value that has the engine connect to the origin of the
// service address `url` while the page loads; empty unless it is http(s).
std::string preconnect_link_for(const std::string& url);
// Reads the relay's JSON text {command, args} strictly.
std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text);
// The grant: program commands to `dispatch`, granted facility operations to
// the shell's facilities, anything else refused with nothing run.
void route_call(const BridgeCall& call, const DispatchFn& dispatch, ReplyFn reply);

// Installs the relay and the handler on the content manager of `view`, the
// view of the window `main`. Call before the view loads anything.
void install_bridge(WebKitWebView* view, WebKitUserContentManager* content, DispatchFn dispatch);
