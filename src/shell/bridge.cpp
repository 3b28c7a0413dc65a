#include "shell/bridge.h"

#include <memory>

#include "manifest/manifest.h"
#include "platform/autostart.h"
#include "platform/opener.h"
#include "shell/args.h"
#include "shell/updater.h"

namespace {

constexpr const char* handler_name = "taruss";
constexpr const char* world_name = "taruss-bridge";

// The relay runs in its own script world, so frames and page scripts cannot
// reach the handler; it takes calls only from this window and origin.
constexpr const char* relay_source = R"JS((() => {
  "use strict";
  const origin = "taruss://localhost";
  const handler = window.webkit.messageHandlers.taruss;
  document.documentElement.dataset.tarussHost = "1";
  const post = (message) => window.postMessage(message, origin);
  const text = (e) => String(e && e.message !== undefined ? e.message : e);
  window.addEventListener("message", (event) => {
    if (event.source !== window || event.origin !== origin) return;
    const data = event.data;
    if (!data || typeof data !== "object" || data.taruss !== "call") return;
    const id = data.id;
    let request;
    try {
      request = JSON.stringify({ command: data.command, args: data.args });
    } catch (e) {
      post({ taruss: "reply", id, ok: false, error: text(e) });
      return;
    }
    handler.postMessage(request).then((answer) => {
      const r = JSON.parse(answer);
      post(r.ok ? { taruss: "reply", id, ok: true, value: r.value } : { taruss: "reply", id, ok: false, error: r.error });
    }, (e) => post({ taruss: "reply", id, ok: false, error: text(e) }));
  });
})();)JS";

WebKitWebView* bridge_view = nullptr;

struct DepthExceeded {};

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// A reply the page waits for; answers exactly once, an error if nobody did.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    if (reply_) answer(std::unexpected(std::string("the host did not answer")));
    g_object_unref(context_);
  }
  void answer(const Reply& result) {
    if (!reply_) return;
    nlohmann::ordered_json message = result ? nlohmann::ordered_json{{"ok", true}, {"value", *result}}
                                             : nlohmann::ordered_json{{"ok", false}, {"error", result.error()}};
    JSCValue* value = jsc_value_new_string(context_, dump(message).c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(std::exchange(reply_, nullptr));
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

template <typename T>
Reply as_reply(const std::expected<T, std::string>& result) {
  if (!result) return std::unexpected(result.error());
  if constexpr (std::is_void_v<T>) return nullptr;
  else return nlohmann::json(*result);
}

void run_facility(const BridgeCall& call, ReplyFn reply) {
  const std::string& op = call.command;
  if (op == "autostart.is_enabled") return reply(as_reply(autostart_is_enabled()));
  if (op == "autostart.enable") return reply(as_reply(autostart_enable()));
  if (op == "autostart.disable") return reply(as_reply(autostart_disable()));
  if (op == "opener.open_url") {
    auto url = string_arg(call.args, op, "url");
    if (!url) return reply(std::unexpected(url.error()));
    return reply(as_reply(open_url(*url)));
  }
  updater_facility(op, call.args, std::move(reply));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  auto answer = [pending](Reply result) { pending->answer(result); };
  const DispatchFn& dispatch = *static_cast<DispatchFn*>(data);
  // The content manager belongs to the view of `main` alone; what it shows must be ours.
  const char* uri = bridge_view ? webkit_web_view_get_uri(bridge_view) : nullptr;
  if (!uri || !own_origin(uri)) {
    answer(std::unexpected(std::string("calls are accepted only from the program's own page")));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer(std::unexpected(std::string("malformed bridge message: not a JSON text")));
    return TRUE;
  }
  std::unique_ptr<char, decltype(&g_free)> text(jsc_value_to_string(value), g_free);
  auto call = parse_bridge_call(text.get());
  if (!call) {
    answer(std::unexpected(call.error()));
    return TRUE;
  }
  route_call(*call, dispatch, answer);
  return TRUE;
}

}  // namespace

bool own_origin(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  bool ours = std::string_view(g_uri_get_scheme(parsed)) == manifest::page_scheme && g_uri_get_host(parsed) &&
              std::string_view(g_uri_get_host(parsed)) == "localhost" && g_uri_get_port(parsed) == -1 &&
              !g_uri_get_userinfo(parsed);
  g_uri_unref(parsed);
  return ours;
}

// The page's first service call waits for its start-up steps on the bridge;
// the network process opens the connection to the service meanwhile. An
// address that is not plain http(s), or whose host holds anything but the
// letters, digits and marks of a host name or address, gets no header.
std::string preconnect_link_for(const std::string& url) {
  GUri* parsed = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return {};
  std::string scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  std::string link;
  if ((scheme == "http" || scheme == "https") && host && *host) {
    char* origin = g_uri_join(G_URI_FLAGS_NONE, scheme.c_str(), nullptr, host, g_uri_get_port(parsed), "", nullptr,
                              nullptr);
    std::string_view text(origin);
    bool plain = text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789:/.-[]") ==
                 std::string_view::npos;
    if (plain) link = "<" + std::string(text) + ">; rel=preconnect; crossorigin";
    g_free(origin);
  }
  g_uri_unref(parsed);
  return link;
}

std::expected<BridgeCall, std::string> parse_bridge_call(std::string_view text) {
  if (text.size() > bridge_max_message) return std::unexpected(std::string("malformed bridge message: too large"));
  nlohmann::json message;
  try {
    message = nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > bridge_max_depth) throw DepthExceeded{};
      return true;
    });
  } catch (const DepthExceeded&) {
    return std::unexpected(std::string("malformed bridge message: nested too deeply"));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("malformed bridge message: ") + e.what());
  }
  if (!message.is_object()) return std::unexpected(std::string("malformed bridge message: not an object"));
  auto command = message.find("command");
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty())
    return std::unexpected(std::string("malformed bridge message: no command name"));
  auto args = message.find("args");
  if (args == message.end() || !args->is_object())
    return std::unexpected(std::string("malformed bridge message: args of `") + command->get<std::string>() +
                           "` is not an object");
  return BridgeCall{command->get<std::string>(), std::move(*args)};
}

void route_call(const BridgeCall& call, const DispatchFn& dispatch, ReplyFn reply) {
  if (manifest::command_granted(call.command)) return dispatch(call.command, call.args, std::move(reply));
  if (manifest::facility_op_granted(call.command)) return run_facility(call, std::move(reply));
  reply(std::unexpected("command `" + call.command + "` is not allowed"));
}

void install_bridge(WebKitWebView* view, WebKitUserContentManager* content, DispatchFn dispatch) {
  bridge_view = view;
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&bridge_view));
  std::string signal = std::string("script-message-with-reply-received::") + handler_name;
  g_signal_connect_data(content, signal.c_str(), G_CALLBACK(on_message), new DispatchFn(std::move(dispatch)),
                        [](gpointer data, GClosure*) { delete static_cast<DispatchFn*>(data); }, G_CONNECT_DEFAULT);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, world_name);
  const std::string allow = std::string(manifest::page_origin) + "/*";
  const char* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* relay =
      webkit_user_script_new_for_world(relay_source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world_name, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, relay);
  webkit_user_script_unref(relay);
}

void emit_event(std::string_view name, const nlohmann::json& payload) {
  if (!bridge_view) return;
  const char* uri = webkit_web_view_get_uri(bridge_view);
  if (!uri || !own_origin(uri)) return;
  std::string script = "window.postMessage({taruss: \"event\", name: " + dump(std::string(name)) +
                       ", payload: " + dump(payload) + "}, \"" + std::string(manifest::page_origin) + "\");";
  webkit_web_view_evaluate_javascript(bridge_view, script.c_str(), -1, world_name, nullptr, nullptr, nullptr, nullptr);
}
