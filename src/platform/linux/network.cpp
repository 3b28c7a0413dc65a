#include "platform/network.h"

#include <gio/gio.h>

namespace taruss {

namespace {

struct Watch {
  std::function<void()> on_return;
  bool available;
};

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // The monitor also reports changes among working networks; only a return counts.
  bool came_back = available && !watch->available;
  watch->available = available;
  if (came_back) watch->on_return();
}

}  // namespace

void watch_network_return(std::function<void()> on_return) {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // Lives as long as the process, like the default monitor itself.
  auto* watch = new Watch{std::move(on_return), static_cast<bool>(g_network_monitor_get_network_available(monitor))};
  g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), watch);
}

}  // namespace taruss
