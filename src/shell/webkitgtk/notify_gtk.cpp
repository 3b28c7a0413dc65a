// Notifications through the desktop's notification service
// (org.freedesktop.Notifications on the session bus), called with GIO's
// asynchronous D-Bus calls: the window never waits for the service, so one
// that hangs costs a notification, not a frozen window. Where no service
// answers, nothing is shown and nothing fails.
#include <gio/gio.h>

#include <cstdint>
#include <map>
#include <string>

#include "manifest/manifest.h"
#include "shell/backend.h"

namespace taruss {

namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* path = "/org/freedesktop/Notifications";

// The notification shown for each tag: the service's id once its answer has
// come (0 before), and which showing it is, so that a late answer for a tag
// shown again or withdrawn meanwhile is recognised.
struct Shown {
  std::uint32_t id = 0;
  std::uint64_t serial = 0;
};
std::map<std::string, Shown> shown;
std::uint64_t last_serial = 0;

struct Pending {
  std::string tag;
  std::uint64_t serial;
};

void close_by_id(GDBusConnection* bus, std::uint32_t id) {
  g_dbus_connection_call(bus, service, path, service, "CloseNotification", g_variant_new("(u)", id), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

std::map<std::string, Shown>::iterator find_id(std::uint32_t id) {
  for (auto it = shown.begin(); it != shown.end(); ++it)
    if (it->second.id == id) return it;
  return shown.end();
}

void on_signal(GDBusConnection*, const char*, const char*, const char*, const char* signal, GVariant* params,
               gpointer) {
  std::uint32_t id = 0;
  if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
    const char* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (auto it = find_id(id); id != 0 && it != shown.end())
      emit_event("notification.action", {{"tag", it->first}, {"action", action}});
  } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
    // Expired, dismissed, or after an action: forget it.
    g_variant_get(params, "(uu)", &id, nullptr);
    if (auto it = find_id(id); id != 0 && it != shown.end()) shown.erase(it);
  }
}

// The session bus with the service's two signals heard; null where there is
// no session bus. Connecting is local, and GTK has usually connected already.
GDBusConnection* notification_bus() {
  static GDBusConnection* bus = [] {
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection)
      g_dbus_connection_signal_subscribe(connection, service, service, nullptr, path, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_signal, nullptr, nullptr);
    return connection;
  }();
  return bus;
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  auto* bus = G_DBUS_CONNECTION(source);
  GVariant* reply = g_dbus_connection_call_finish(bus, result, nullptr);
  auto it = shown.find(pending->tag);
  const bool current = it != shown.end() && it->second.serial == pending->serial;
  if (!reply) {
    if (current) shown.erase(it);
  } else {
    std::uint32_t id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    // Withdrawn or shown again while the service answered: this one goes.
    if (current)
      it->second.id = id;
    else
      close_by_id(bus, id);
  }
  delete pending;
}

}  // namespace

void notification_show(const std::string& tag, const std::string& text, const std::vector<NotificationAction>& actions) {
  GDBusConnection* bus = notification_bus();
  if (!bus) return;
  notification_withdraw(tag);
  const std::string title(manifest::product_name);
  GVariantBuilder keys;
  g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
  // A click on the notification itself, where the service offers that.
  g_variant_builder_add(&keys, "s", "default");
  g_variant_builder_add(&keys, "s", title.c_str());
  for (const auto& action : actions) {
    g_variant_builder_add(&keys, "s", action.id.c_str());
    g_variant_builder_add(&keys, "s", action.label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GVariant* args = g_variant_new("(susssasa{sv}i)", title.c_str(), 0u, "", title.c_str(), text.c_str(), &keys,
                                 &hints, -1);
  shown[tag] = Shown{0, ++last_serial};
  g_dbus_connection_call(bus, service, path, service, "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, on_shown, new Pending{tag, last_serial});
}

void notification_withdraw(const std::string& tag) {
  auto it = shown.find(tag);
  if (it == shown.end()) return;
  // Before the service's answer there is no id yet: the answer closes it.
  if (it->second.id != 0) close_by_id(notification_bus(), it->second.id);
  shown.erase(it);
}

}  // namespace taruss
