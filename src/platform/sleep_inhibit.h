// Keeping the machine awake during a long assistant run.
#pragma once

namespace taruss {

// Holds the request while it lives; an empty one holds nothing. On Linux the
// request is a logind inhibitor (a descriptor); on Windows the thread's
// execution state, so it is dropped on the thread that made it.
class SleepInhibitor {
 public:
  SleepInhibitor() = default;
  SleepInhibitor(SleepInhibitor&& other) noexcept;
  SleepInhibitor& operator=(SleepInhibitor&& other) noexcept;
  SleepInhibitor(const SleepInhibitor&) = delete;
  SleepInhibitor& operator=(const SleepInhibitor&) = delete;
  ~SleepInhibitor();
  bool held() const { return handle_ >= 0; }

 private:
  friend SleepInhibitor inhibit_sleep(const char* why);
  explicit SleepInhibitor(int handle) : handle_(handle) {}
  void release();
  int handle_ = -1;
};

// Asks the system to block sleep until the result is dropped. Where that
// cannot be asked (no system bus or logind) nothing is held and nothing is
// reported: the run goes on either way.
SleepInhibitor inhibit_sleep(const char* why);

}  // namespace taruss
