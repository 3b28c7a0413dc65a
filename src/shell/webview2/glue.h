// The WebView2 view's side of the shell, as plain routines over the SDK's
// interfaces: the resource filter that serves the embedded page, the
// navigation check, the bridge's web messages. shell.cpp wires them to the
// view's events.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "WebView2.h"
#include "platform/windows/wide.h"
#include "shell/runtime.h"

namespace taruss {

// The filter the resource handler is registered for: the own origin only.
std::wstring page_filter();
// Answers a request of the filter: an embedded file with its media type and
// the frame policy, 404 for any other path or origin.
HRESULT serve_page_request(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args);
// The view's settings as the window entry asks: no zoom hot keys (Ctrl+wheel,
// Ctrl+plus/minus) on the fixed layouts.
HRESULT apply_view_settings(ICoreWebView2Settings* settings);
// Cancels a navigation that would leave the own origin.
HRESULT check_navigation(ICoreWebView2NavigationStartingEventArgs* args);

// Posts a JSON text to the page as a web message.
using PostJsonFn = std::function<void(const std::string& json)>;
// A web message of the window `main`: taken only from the own origin (the
// view's own message event carries the top document's messages only), read
// and checked by the bridge, and answered with {taruss: "reply", id, ...}.
HRESULT receive_web_message(ICoreWebView2WebMessageReceivedEventArgs* args, const DispatchFn& dispatch,
                            PostJsonFn post);
// The JSON text of a host event for the relay.
std::string event_message(std::string_view name, const nlohmann::json& payload);

}  // namespace taruss
