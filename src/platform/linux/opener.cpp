#include "platform/opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest/manifest.h"
#include "platform/environment.h"

namespace taruss {

namespace {

// A launch context whose programs start from the user's environment: GIO
// starts from this process's own, which the engine's tuning has changed.
GAppLaunchContext* user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  std::vector<std::string> start = start_environment();
  gchar** own = g_get_environ();
  for (gchar** e = own; *e; ++e) {
    std::string_view entry = *e;
    std::string name(entry.substr(0, entry.find('=')));
    if (std::ranges::none_of(start, [&](const std::string& s) { return s.starts_with(name + "="); }))
      g_app_launch_context_unsetenv(context, name.c_str());
  }
  g_strfreev(own);
  for (const auto& entry : start) {
    auto eq = entry.find('=');
    if (eq != std::string::npos)
      g_app_launch_context_setenv(context, entry.substr(0, eq).c_str(), entry.c_str() + eq + 1);
  }
  return context;
}

}  // namespace

std::expected<void, std::string> open_url(std::string_view url) {
  if (!opener_allows(url)) return std::unexpected(std::string("the link opener does not open this address"));
  GError* error = nullptr;
  GAppLaunchContext* context = user_launch_context();
  bool launched = g_app_info_launch_default_for_uri(std::string(url).c_str(), context, &error);
  g_object_unref(context);
  if (!launched) {
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}

}  // namespace taruss
