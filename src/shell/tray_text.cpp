/*
 * Formats the running measurement's line from whole seconds: 3725 with company "Abc" gives "Abc ·
 * 1:02:05".
 */
#include "shell/tray_text.h"

#include <cstdio>

std::string tray_running_line(const std::string& company, long long elapsed_seconds) {
  long long seconds = elapsed_seconds < 0 ? 0 : elapsed_seconds;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return company.empty() ? std::string(clock) : company + " · " + clock;
}
