// The desktop's side of a private D-Bus for the window tests: a stand-in
// logind and a status-notifier watcher, driven by lines on standard input.
//
//   taruss-test-desktop-bus <bus address>
// Prints "ready" once both names are owned, "registered <name> <path>" when a
// tray item registers. Commands:
//   resume         emits logind's PrepareForSleep(false)
//   items          prints "items <label>|<label>..." of the item's visible menu entries
//   icon           prints "icon <name>" of the item
//   theme          prints "theme <folder>", the item's own icon theme folder
//   click <label>  sends the menu entry with that label a click; prints "clicked <label>"
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stand_in.h"

namespace {

// GDBus checks incoming calls against these signatures before the handler runs, so on_watcher_call
// can unpack its argument as a string without testing the type. The property types here must match
// what on_watcher_property returns.
constexpr const char* watcher_xml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";
constexpr const char* logind_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<signal name='PrepareForSleep'><arg type='b'/></signal></interface></node>";

GDBusConnection* bus = nullptr;
// Empty until an item registers; a later registration replaces the earlier one. The commands test
// item_name before they call the item.
std::string item_name, item_path;

void on_watcher_call(GDBusConnection* conn, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                     GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (std::string(method) == "RegisterStatusNotifierItem") {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    // The item names its object path, or its bus name with the default path.
    item_name = arg[0] == '/' ? sender : arg;
    item_path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    // Name and path are joined with nothing between: sender ":1.7" with argument "/Item" gives
    // ":1.7/Item". on_watcher_property lists the item in the same form.
    std::string id = item_name + item_path;
    g_dbus_connection_emit_signal(conn, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
    say("registered " + item_name + " " + item_path);
  }
  // Both methods return nothing, so a null value is the whole reply. Registering a host reaches
  // this line directly; without a reply the caller would wait until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer) {
  std::string property = name;
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // What is left is the list of items. The builder is given its type up front, so with no item
  // registered it still yields a valid empty array.
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  if (!item_name.empty()) g_variant_builder_add(&items, "s", (item_name + item_path).c_str());
  return g_variant_builder_end(&items);
}

// Reads one property of the registered item and takes it out of the variant that wraps it. The
// caller owns the result and must unref it; null means that the call failed or took longer than 5
// seconds.
GVariant* item_property(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, item_name.c_str(), item_path.c_str(),
                                                "org.freedesktop.DBus.Properties", "Get",
                                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                                G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (!reply) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

struct MenuEntry {
  gint32 id;
  std::string label;
};

// The visible entries of the item's menu, top level only.
std::vector<MenuEntry> menu_entries(std::string& menu_path) {
  std::vector<MenuEntry> entries;
  GVariant* path = item_property("Menu");
  if (!path) return entries;
  // The string belongs to the variant, so it is copied before the unref. The caller needs the path
  // as well, to send a click to the same menu.
  menu_path = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  const gchar* wanted[] = {"label", "visible", "type", nullptr};
  // Parent 0 is the root of the menu and depth 1 asks for its direct children only. The reply
  // holds a revision and then the root as (id, properties, children), hence child 1 and then child
  // 2 below.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii^as)", 0, 1, wanted), G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr, nullptr);
  if (!reply) return entries;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // The children come as an array of variants, so each one has to be unboxed before its id and
    // properties can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    props = g_variant_get_child_value(child, 1);
    // A menu may leave out properties that have their default value, and a failed lookup leaves
    // the variable as it was. So an entry without "visible" counts as shown, and one without a
    // label, such as a separator, is dropped.
    gboolean visible = TRUE;
    const gchar* label = "";
    g_variant_lookup(props, "visible", "b", &visible);
    g_variant_lookup(props, "label", "&s", &label);
    if (visible && *label) entries.push_back({id, label});
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return entries;
}

void run(const std::string& line) {
  if (line == "resume") {
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                  "PrepareForSleep", g_variant_new("(b)", FALSE), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    say("resumed");
  } else if (line == "icon") {
    GVariant* icon = item_name.empty() ? nullptr : item_property("IconName");
    say(std::string("icon ") + (icon ? g_variant_get_string(icon, nullptr) : ""));
    if (icon) g_variant_unref(icon);
  } else if (line == "theme") {
    GVariant* theme = item_name.empty() ? nullptr : item_property("IconThemePath");
    say(std::string("theme ") + (theme ? g_variant_get_string(theme, nullptr) : ""));
    if (theme) g_variant_unref(theme);
  } else if (line == "items" || line.rfind("click ", 0) == 0) {
    std::string menu_path;
    auto entries = item_name.empty() ? std::vector<MenuEntry>{} : menu_entries(menu_path);
    if (line == "items") {
      std::string text;
      for (const auto& e : entries) text += (text.empty() ? "" : "|") + e.label;
      say("items " + text);
      return;
    }
    std::string label = line.substr(6);
    for (const auto& e : entries) {
      if (e.label != label) continue;
      GVariant* r = g_dbus_connection_call_sync(
          bus, item_name.c_str(), menu_path.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr, nullptr);
      if (r) g_variant_unref(r);
      say("clicked " + label);
      return;
    }
    say("no entry " + label);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bus = connect_bus(argc, argv);
  if (!bus) return 1;
  GDBusNodeInfo* watcher = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  GDBusNodeInfo* logind = g_dbus_node_info_new_for_xml(logind_xml, nullptr);
  static const GDBusInterfaceVTable watcher_vtable{on_watcher_call, on_watcher_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", watcher->interfaces[0], &watcher_vtable, nullptr,
                                    nullptr, nullptr);
  static const GDBusInterfaceVTable logind_vtable{nullptr, nullptr, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/login1", logind->interfaces[0], &logind_vtable, nullptr,
                                    nullptr, nullptr);
  if (!own_name(bus, "org.freedesktop.login1") || !own_name(bus, "org.kde.StatusNotifierWatcher")) {
    std::fprintf(stderr, "cannot own the desktop's names\n");
    return 1;
  }
  return run_lines(run);
}
