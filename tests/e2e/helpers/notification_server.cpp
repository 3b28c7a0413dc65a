// A stand-in notification server (org.freedesktop.Notifications) for the
// window tests, on the bus whose address it is given, driven by lines on
// standard input.
//
//   taruss-test-notifications <bus address>
// Prints "ready" once the name is owned, then for each notification shown
// "notify\t<id>\t<summary>\t<body>\t<key>=<label>;<key>=<label>..." and for
// each one the program closes "closed <id>". Commands:
//   invoke <id> <key>   the user chose that action: ActionInvoked, then the
//                       notification closes as servers do; prints "invoked <id> <key>"
#include <gio/gio.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "stand_in.h"

namespace {

constexpr const char* server_xml =
    "<node><interface name='org.freedesktop.Notifications'>"
    "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
    "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
    "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
    "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
    "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
    "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
    "</interface></node>";

constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

GDBusConnection* bus = nullptr;
guint32 last_id = 0;

void emit(const char* signal, GVariant* args) {
  g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, args, nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
  std::string name = method;
  if (name == "GetCapabilities") {
    const gchar* caps[] = {"actions", "body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "taruss", "1", "1.2"));
  } else if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariant* hints = nullptr;
    gint32 timeout = 0;
    g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &timeout);
    guint32 id = replaces ? replaces : ++last_id;
    std::ostringstream line;
    line << "notify\t" << id << "\t" << summary << "\t" << body << "\t";
    const gchar* text = nullptr;
    for (int i = 0; g_variant_iter_next(actions, "&s", &text); ++i) line << text << (i % 2 ? ";" : "=");
    g_variant_iter_free(actions);
    g_variant_unref(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    say(line.str());
  } else if (name == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(params, "(u)", &id);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));  // 3: closed by the program
    say("closed " + std::to_string(id));
  }
}

void run(const std::string& line) {
  std::istringstream words(line);
  std::string command, key;
  guint32 id = 0;
  words >> command >> id >> key;
  if (command != "invoke") return;
  emit("ActionInvoked", g_variant_new("(us)", id, key.c_str()));
  emit("NotificationClosed", g_variant_new("(uu)", id, 2u));  // 2: dismissed by the user
  say("invoked " + std::to_string(id) + " " + key);
}

}  // namespace

int main(int argc, char** argv) {
  bus = connect_bus(argc, argv);
  if (!bus) return 1;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(server_xml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, path, info->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  if (!own_name(bus, interface)) {
    std::fprintf(stderr, "cannot own %s\n", interface);
    return 1;
  }
  return run_lines(run);
}
