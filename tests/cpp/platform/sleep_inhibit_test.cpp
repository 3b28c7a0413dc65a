// The sleep inhibitor against a private bus with a stand-in logind, and
// without any bus.
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "../common/private_bus.h"
#include "../agent/agent_env.h"
#include "platform/sleep_inhibit.h"

using namespace taruss;

using namespace std::chrono_literals;

namespace {

constexpr const char* manager_xml =
    "<node><interface name='org.freedesktop.login1.Manager'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='h' direction='out'/></method>"
    "</interface></node>";

// Answers Inhibit like logind: with the write end of a pipe whose read end
// sees end-of-file once every copy of the inhibitor descriptor is closed.
struct FakeLogind {
  std::string args;
  int read_end = -1;
  GMainLoop* loop = nullptr;
  std::thread thread;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer self_ptr) {
    auto* self = static_cast<FakeLogind*>(self_ptr);
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    self->args = std::string(what) + "|" + who + "|" + why + "|" + mode;
    int fds[2];
    if (::pipe(fds) != 0) return;
    self->read_end = fds[0];
    GUnixFDList* list = g_unix_fd_list_new();
    gint index = g_unix_fd_list_append(list, fds[1], nullptr);
    ::close(fds[1]);
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
    g_object_unref(list);
  }

  void start(const std::string& address) {
    std::atomic<bool> ready{false};
    thread = std::thread([this, address, &ready] {
      GMainContext* ctx = g_main_context_new();
      g_main_context_push_thread_default(ctx);
      GError* error = nullptr;
      GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(manager_xml, nullptr);
      static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                        nullptr);
      GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      loop = g_main_loop_new(ctx, false);
      ready = true;
      g_main_loop_run(loop);
      g_main_loop_unref(loop);
      g_dbus_node_info_unref(node);
      g_object_unref(conn);
      g_main_context_pop_thread_default(ctx);
      g_main_context_unref(ctx);
    });
    while (!ready) std::this_thread::sleep_for(1ms);
  }

  ~FakeLogind() {
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (read_end >= 0) ::close(read_end);
  }
};

class SleepInhibitTest : public AgentEnv {};

TEST_F(SleepInhibitTest, NothingHeldWithoutASystemBus) { EXPECT_FALSE(inhibit_sleep("x").held()); }

TEST_F(SleepInhibitTest, HeldUntilDropped) {
  testfiles::PrivateBus bus(root);
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  const std::string& address = bus.address;
  put_env("DBUS_SYSTEM_BUS_ADDRESS", address);
  {
    FakeLogind logind;
    logind.start(address);
    {
      SleepInhibitor inhibitor = inhibit_sleep("Az MI-kollégák dolgoznak.");
      ASSERT_TRUE(inhibitor.held());
      EXPECT_EQ(logind.args, "sleep|Taruss Időmérő|Az MI-kollégák dolgoznak.|block");
      pollfd p{logind.read_end, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 0), 0) << "released while still held";
    }
    // Dropping it closes the last copy: logind sees the inhibitor end.
    pollfd p{logind.read_end, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1);
    char c;
    EXPECT_EQ(::read(logind.read_end, &c, 1), 0);
  }
}

}  // namespace
