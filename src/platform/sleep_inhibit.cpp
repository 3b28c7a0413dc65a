#include "platform/sleep_inhibit.h"

#include <utility>

namespace taruss {

SleepInhibitor::SleepInhibitor(SleepInhibitor&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

SleepInhibitor& SleepInhibitor::operator=(SleepInhibitor&& other) noexcept {
  if (this != &other) {
    // The request already held is dropped first, or its handle would be lost when overwritten.
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

SleepInhibitor::~SleepInhibitor() { release(); }

}  // namespace taruss
