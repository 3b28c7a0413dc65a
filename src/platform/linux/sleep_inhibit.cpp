#include "platform/sleep_inhibit.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <string>

#include "manifest/manifest.h"

namespace taruss {

namespace {

template <typename T>
struct Unref {
  T* p = nullptr;
  ~Unref() {
    if (p) g_object_unref(p);
  }
};

struct VariantRef {
  GVariant* p = nullptr;
  ~VariantRef() {
    if (p) g_variant_unref(p);
  }
};

}  // namespace

SleepInhibitor inhibit_sleep(const char* why) {
  GError* error = nullptr;
  Unref<GDBusConnection> bus{g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)};
  if (!bus.p) {
    g_clear_error(&error);
    return {};
  }
  std::string who(manifest::product_name);
  Unref<GUnixFDList> fds;
  VariantRef reply{g_dbus_connection_call_with_unix_fd_list_sync(
      bus.p, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
      g_variant_new("(ssss)", "sleep", who.c_str(), why, "block"), G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE,
      -1, nullptr, &fds.p, nullptr, &error)};
  if (!reply.p || !fds.p) {
    g_clear_error(&error);
    return {};
  }
  gint32 index = -1;
  g_variant_get(reply.p, "(h)", &index);
  int fd = g_unix_fd_list_get(fds.p, index, &error);
  g_clear_error(&error);
  return fd >= 0 ? SleepInhibitor(fd) : SleepInhibitor();
}

// The inhibitor ends when its descriptor is closed.
void SleepInhibitor::release() {
  if (handle_ >= 0) ::close(handle_);
  handle_ = -1;
}

}  // namespace taruss
