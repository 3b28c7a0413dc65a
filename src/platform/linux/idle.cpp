#include "platform/idle.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <memory>

namespace taruss {

namespace {

// GNOME on Wayland has no X server that sees every input; its compositor
// answers instead. Elsewhere the name has no owner and the call fails at once.
std::expected<std::uint64_t, std::string> mutter_idle_ms() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
      "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string text = error->message;
    g_error_free(error);
    return std::unexpected(text);
  }
  guint64 ms = 0;
  g_variant_get(reply, "(t)", &ms);
  g_variant_unref(reply);
  return ms;
}

std::expected<std::uint64_t, std::string> x_idle_ms() {
  // A connection of its own: this runs on a worker thread, beside GTK's.
  std::unique_ptr<Display, decltype(&XCloseDisplay)> display(XOpenDisplay(nullptr), XCloseDisplay);
  if (!display) return std::unexpected(std::string("cannot open display"));
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base))
    return std::unexpected(std::string("the X server has no screen-saver extension"));
  std::unique_ptr<XScreenSaverInfo, decltype(&XFree)> info(XScreenSaverAllocInfo(), XFree);
  if (!info || !XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get()))
    return std::unexpected(std::string("the X server did not report the idle time"));
  return static_cast<std::uint64_t>(info->idle);
}

}  // namespace

std::expected<std::uint64_t, std::string> user_idle_ms() {
  if (auto ms = mutter_idle_ms()) return ms;
  return x_idle_ms();
}

}  // namespace taruss
