
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "manifest/manifest.h"
#include "platform/opener.h"
#include "shell/bridge.h"
#include "shell/backend.h"
#include "shell/webkitgtk/bridge_view.h"
#include "shell/webkitgtk/icons.h"
#include "shell/webkitgtk/window_gtk.h"

namespace taruss {

namespace {

WebKitWebView* main_view = nullptr;
// The "Link" header of the page's document: the service's origin, or empty.
std::string preconnect_link;

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
  const manifest::EmbeddedFile* file = nullptr;
  if (own_origin(webkit_uri_scheme_request_get_uri(request)))
    file = manifest::find_embedded(webkit_uri_scheme_request_get_path(request));
  static constexpr std::string_view not_found = "Not Found";
  std::string_view body = file ? file->data : not_found;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, file ? 200 : 404, file ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response,
                                              file ? std::string(file->media_type).c_str() : "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // No frames at all: a frame is the one way other content could sit beside
  // the page. Connections stay free, the service address is the user's choice.
  soup_message_headers_append(headers, "Content-Security-Policy", "frame-src 'none'");
  if (file && file->media_type.starts_with("text/html") && !preconnect_link.empty())
    soup_message_headers_append(headers, "Link", preconnect_link.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A link click that asks for a new browsing context (target or base target
// _blank, or Ctrl/Shift held) with the main button and neither Meta nor Alt.
bool opens_new_context(WebKitNavigationAction* action, bool new_window) {
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) return false;
  if (webkit_navigation_action_get_mouse_button(action) != 1) return false;
  guint modifiers = webkit_navigation_action_get_modifiers(action);
  if (modifiers & (GDK_META_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK)) return false;
  return new_window || (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK));
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  // The window never leaves the program's origin and never opens another one;
  // links meant for a new browsing context go to the desktop's handler.
  if (uri && opens_new_context(action, new_window) && opener_allows(uri)) {
    (void)open_url(uri);
    webkit_policy_decision_ignore(decision);
  } else if (new_window || !uri || !own_origin(uri)) {
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer) { return main_view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, std::string(manifest::app_id).c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_view), nullptr);
}

// The user's close in progress. The window goes at once, but the process ends
// only after the page has unloaded and the requests its unload handlers made
// (the close-down notice to the service) are done: WebKit's helper processes
// end with this one, so a request still under way would be lost. A page that
// takes longer than the cap still lets the program end.
struct Closing {
  bool active = false;
  bool unloaded = false;
  int loads = 0;  // requests begun since the close that have not ended yet
};
Closing closing;
constexpr guint closing_cap_ms = 200;

gboolean end_closing(gpointer = nullptr) {
  destroy_windows();  // the window going away ends the loop with status 0
  return G_SOURCE_REMOVE;
}

void closing_progress() {
  if (closing.unloaded && closing.loads == 0) end_closing();
}

void on_closing_load_ended(WebKitWebResource* resource, gpointer) {
  g_signal_handlers_disconnect_by_data(resource, &closing);
  --closing.loads;
  closing_progress();
}

void on_closing_load_failed(WebKitWebResource* resource, GError*, gpointer) { on_closing_load_ended(resource, nullptr); }

void on_closing_load_started(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer) {
  ++closing.loads;
  g_signal_connect(resource, "finished", G_CALLBACK(on_closing_load_ended), &closing);
  g_signal_connect(resource, "failed", G_CALLBACK(on_closing_load_failed), &closing);
}

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  if (closing.active) return TRUE;
  if (!main_view) return FALSE;
  closing.active = true;
  gtk_widget_hide(window);
  g_signal_connect(main_view, "resource-load-started", G_CALLBACK(on_closing_load_started), nullptr);
  // Runs the page's beforeunload handlers, then emits "close".
  webkit_web_view_try_close(main_view);
  g_timeout_add(closing_cap_ms, end_closing, nullptr);
  return TRUE;
}

// "close" ends a user's close once the page has unloaded; otherwise only an
// automation session's window close, which ends the program at once.
void on_view_close(WebKitWebView*, gpointer automation) {
  if (closing.active) {
    closing.unloaded = true;
    closing_progress();
  } else if (automation) {
    end_closing();
  }
}

void on_window_destroy(GtkWidget*, gpointer) { runtime_window_gone(); }

void configure_settings(WebKitSettings* settings) {
  // Measured leaner in memory and idle CPU with the page's one-second clock.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // The page's timers keep their rate while the window is hidden or covered.
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling")
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);
}

// The window's process draws nothing with the GPU (acceleration is off), yet
// the engine opens an EGL display while it sets up its context, which loads
// the system's GL driver and, with Mesa, its 100 MB compiler library: a tenth
// of a second of start-up and tens of megabytes of this process. With no EGL
// vendor to be found for that one step the engine goes on without one; the
// web process, started after it, finds the driver as before. The user's own
// choice of vendors stays.
bool hide_egl_vendors = false;

// The web engine's processes inherit these from us; a value the user set
// stays. The page is a small script that idles all day, so the interpreter
// serves it as well as the JIT compilers, which cost the web process several
// megabytes, and one garbage-collector marker thread does for its small
// heap; one malloc arena and large blocks handed back on free keep the
// engine's processes from holding memory they no longer use. The engine's own
// allocator runs a scavenger thread that wakes after every repaint (the
// recording dot's pulse repaints ten times a second) and walks every thread's
// cache; the system allocator, so tuned, costs a third less CPU there and
// holds less memory. The window shows only the program's own page.
void tune_engine_processes() {
  g_setenv("JSC_useJIT", "false", FALSE);
  g_setenv("JSC_numberOfGCMarkers", "1", FALSE);
  g_setenv("Malloc", "1", FALSE);
  // Set here, before any thread runs, and taken back once the context is open.
  hide_egl_vendors = !g_getenv("__EGL_VENDOR_LIBRARY_DIRS") && !g_getenv("__EGL_VENDOR_LIBRARY_FILENAMES");
  if (hide_egl_vendors) g_setenv("__EGL_VENDOR_LIBRARY_DIRS", "/dev/null", TRUE);
  g_setenv("GLIBC_TUNABLES",
           "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072:glibc.malloc.trim_threshold=131072", FALSE);
}

WebKitWebContext* open_web_context() {
  WebKitWebContext* context = webkit_web_context_get_default();
  if (hide_egl_vendors) g_unsetenv("__EGL_VENDOR_LIBRARY_DIRS");
  return context;
}

}  // namespace

std::expected<void, std::string> shell_init(int& argc, char**& argv) {
  tune_engine_processes();
  // The application identifier names the web view's data folder and the window class.
  g_set_prgname(std::string(manifest::app_id).c_str());
  // The first GTK program on a display sets up GL to choose its visuals and
  // leaves the choice on the root window for the programs after it; at a
  // session's start that may be us, and this window draws without GL, so the
  // set-up would only load the GL driver into this process. GDK reads the
  // switch once, while it starts; the engine's processes never see it.
  const bool hide_gdk_gl = !g_getenv("GDK_GL");
  if (hide_gdk_gl) g_setenv("GDK_GL", "disable", TRUE);
  const bool opened = gtk_init_check(&argc, &argv);
  if (hide_gdk_gl) g_unsetenv("GDK_GL");
  if (!opened) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(std::string("cannot open display") + (display && *display ? std::string(" ") + display : ""));
  }
  use_own_icons();
  return {};
}

int shell_run(ShellConfig config) {
  runtime_prepare(config.argv, [cleanup = config.exit_cleanup] {
    destroy_windows();
    if (cleanup) cleanup();
  });

  preconnect_link = preconnect_link_for(config.service_url);
  WebKitWebContext* context = open_web_context();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  const std::string scheme(manifest::page_scheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_page_file, nullptr, nullptr);
  if (manifest::testing_build && config.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  configure_settings(settings);
  main_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                           content, "settings", settings, "is-controlled-by-automation",
                                           manifest::testing_build && config.automation, nullptr));
  g_object_unref(settings);
  g_object_add_weak_pointer(G_OBJECT(main_view), reinterpret_cast<gpointer*>(&main_view));
  install_bridge(main_view, content, std::move(config.dispatch));
  g_object_unref(content);
  g_signal_connect(main_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  const auto& entry = manifest::main_window;
  GtkWindow* window = create_window(entry, GTK_WIDGET(main_view));
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), nullptr);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  g_signal_connect(main_view, "close", G_CALLBACK(on_view_close),
                   GINT_TO_POINTER(manifest::testing_build && config.automation));
  // The page starts loading while GTK realises the window.
  webkit_web_view_load_uri(main_view, std::string(manifest::page_entry).c_str());
  if (entry.visible) gtk_widget_show_all(GTK_WIDGET(window));
  if (config.startup_hook) run_on_main(std::move(config.startup_hook));
  return runtime_run();
}

}  // namespace taruss
