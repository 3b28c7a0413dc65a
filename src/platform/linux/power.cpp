#include "platform/power.h"

#include <gio/gio.h>

#include <memory>

namespace taruss {

namespace {

using Callback = std::function<void()>;

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* params, gpointer data) {
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) return;
  gboolean going_to_sleep = TRUE;
  g_variant_get(params, "(b)", &going_to_sleep);
  if (!going_to_sleep) (*static_cast<Callback*>(data))();
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Callback> callback(static_cast<Callback*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // Only the bus's own owner of logind's name is heard; the subscription and
  // the connection last as long as the process.
  g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "/org/freedesktop/login1", nullptr,
                                     G_DBUS_SIGNAL_FLAGS_NONE, on_prepare_for_sleep, callback.release(),
                                     [](gpointer p) { delete static_cast<Callback*>(p); });
}

}  // namespace

void watch_resume(std::function<void()> on_resume) {
  // Asynchronous, so that a slow or missing system bus never holds up start-up.
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_bus, new Callback(std::move(on_resume)));
}

}  // namespace taruss
