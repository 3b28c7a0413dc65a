// Hearing the machine wake: logind's PrepareForSleep on a private system bus,
// from logind's own name only, and its "false" (woke up) only.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "../common/private_bus.h"
#include "platform/power.h"

using namespace taruss;

namespace {

using namespace std::chrono_literals;

GDBusConnection* connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

void own(GDBusConnection* conn, const char* name) {
  GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                            nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
}

void prepare_for_sleep(GDBusConnection* conn, bool going_to_sleep) {
  g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", going_to_sleep), nullptr);
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
}

// Runs the main context until `done` holds or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Power, OnlyLogindsWakeUpIsHeard) {
  testfiles::TempDir tmp;
  testfiles::PrivateBus bus(tmp.path);
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed";
  setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
  GDBusConnection* logind = connect(bus.address);
  GDBusConnection* stranger = connect(bus.address);
  ASSERT_TRUE(logind && stranger);
  own(logind, "org.freedesktop.login1");

  int resumes = 0;
  watch_resume([&] { ++resumes; });
  // The watch reaches the bus on its own time: wake it until it hears, then
  // let the wake-ups still on their way arrive before counting.
  auto next_ping = std::chrono::steady_clock::now();
  ASSERT_TRUE(spin_until(
      [&] {
        if (resumes == 0 && std::chrono::steady_clock::now() >= next_ping) {
          prepare_for_sleep(logind, false);
          next_ping += 50ms;
        }
        return resumes > 0;
      },
      10s));
  spin_until([] { return false; }, 500ms);
  int heard = resumes;

  prepare_for_sleep(stranger, false);  // anyone may send; only logind counts
  prepare_for_sleep(logind, true);     // going to sleep is no wake-up
  prepare_for_sleep(logind, false);
  ASSERT_TRUE(spin_until([&] { return resumes > heard; }, 10s));
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(resumes, heard + 1);

  g_object_unref(stranger);
  g_object_unref(logind);
}

TEST(Power, WithoutASystemBusNothingIsHeardAndNothingFails) {
  testfiles::TempDir tmp;
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (tmp.path / "none").string()).c_str(), 1);
  int resumes = 0;
  watch_resume([&] { ++resumes; });
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(resumes, 0);
}

}  // namespace
