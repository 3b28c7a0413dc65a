// What the window tests' D-Bus stand-ins share: the connection to the bus
// they are given, owning a name, and the loop that reads their commands, one
// a line, from standard input and answers on standard output.
#pragma once

#include <gio/gio.h>

#include <cstdio>
#include <iostream>
#include <string>

inline void say(const std::string& line) { std::cout << line << std::endl; }

// A message-bus connection to the address that the command line names, or
// null after telling why.
inline GDBusConnection* connect_bus(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <bus address>\n", argv[0]);
    return nullptr;
  }
  const char* address = argv[1];
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "%s\n", error->message);
    g_error_free(error);
  }
  return bus;
}

// Whether the name became ours (as its primary owner).
inline bool own_name(GDBusConnection* bus, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  guint32 result = 0;
  g_variant_get(r, "(u)", &result);
  g_variant_unref(r);
  return result == 1;
}

// Prints "ready", then hands each line of standard input, without its line
// end, to `handle` until the input ends.
inline int run_lines(void (*handle)(const std::string&)) {
  struct Loop {
    GMainLoop* loop;
    void (*handle)(const std::string&);
  };
  static Loop state{g_main_loop_new(nullptr, FALSE), handle};
  auto on_input = [](GIOChannel* channel, GIOCondition, gpointer) -> gboolean {
    gchar* text = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(channel, &text, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
      g_main_loop_quit(state.loop);
      return G_SOURCE_REMOVE;
    }
    std::string line(text, length);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    state.handle(line);
    return G_SOURCE_CONTINUE;
  };
  GIOChannel* input = g_io_channel_unix_new(0);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_input, nullptr);
  say("ready");
  g_main_loop_run(state.loop);
  return 0;
}
