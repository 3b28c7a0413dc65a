#include "platform/sleep_inhibit.h"

#include <windows.h>

namespace taruss {

SleepInhibitor inhibit_sleep(const char*) {
  if (SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) == 0) return {};
  return SleepInhibitor(0);
}

void SleepInhibitor::release() {
  if (handle_ < 0) return;
  SetThreadExecutionState(ES_CONTINUOUS);
  handle_ = -1;
}

}  // namespace taruss
