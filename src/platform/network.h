// Hearing that the network came back.
#pragma once

#include <functional>

namespace taruss {

// From now on calls `on_return` on the main thread each time the system's
// network monitor goes from no network to a usable one.
void watch_network_return(std::function<void()> on_return);

}  // namespace taruss
