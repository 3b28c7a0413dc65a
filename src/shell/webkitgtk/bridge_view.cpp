// The WebKitGTK side of the bridge: the relay in an isolated script world of
// the top frame, a message handler with reply on the view of `main`.
#include "shell/backend.h"
#include "shell/webkitgtk/bridge_view.h"

#include <memory>

#include "manifest/manifest.h"
#include "shell/bridge.h"

namespace taruss {

namespace {

constexpr const char* handler_name = "taruss";
// The relay runs in its own script world, so frames and page scripts cannot
// reach the handler; it takes calls only from this window and origin.
constexpr const char* world_name = "taruss-bridge";

WebKitWebView* bridge_view = nullptr;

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
      webkit_user_script_new_for_world(relay_source().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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

}  // namespace taruss
