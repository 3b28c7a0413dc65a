// Keeping the machine awake during a long assistant run.
#pragma once

#include "platform/unique_fd.h"

// Holds a logind sleep inhibitor, which ends when its descriptor is closed,
// i.e. when this is dropped. An empty one holds nothing.
struct SleepInhibitor {
  UniqueFd fd;
  bool held() const { return static_cast<bool>(fd); }
};

// Asks logind on the system bus to block sleep until the result is dropped.
// Without a system bus or logind nothing is held and nothing is reported:
// the run goes on either way.
SleepInhibitor inhibit_sleep(const char* why);
