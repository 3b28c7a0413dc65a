// Hearing that the machine woke from sleep.
#pragma once

#include <functional>

namespace taruss {

// From now on calls `on_resume` on the main thread each time the system says
// it woke up (logind's PrepareForSleep(false) on the system bus; the bus
// address may be set with DBUS_SYSTEM_BUS_ADDRESS). Without a system bus or
// logind nothing is heard and nothing is reported.
void watch_resume(std::function<void()> on_resume);

}  // namespace taruss
