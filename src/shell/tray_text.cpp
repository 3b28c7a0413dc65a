#include "shell/tray_text.h"

#include <algorithm>
#include <cstdio>

namespace taruss {

namespace {

bool continuation_byte(unsigned char c) { return (c & 0xC0) == 0x80; }

// One line of at most tray_company_max_chars characters (UTF-8 code points).
std::string one_short_line(const std::string& text) {
  std::string line;
  for (unsigned char c : text) line += c < 0x20 || c == 0x7F ? ' ' : static_cast<char>(c);
  auto first = line.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  line = line.substr(first, line.find_last_not_of(' ') - first + 1);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (continuation_byte(static_cast<unsigned char>(line[i]))) continue;
    if (++chars == tray_company_max_chars) {
      // The last character's room goes to the ellipsis when more follow.
      bool more = false;
      for (std::size_t j = i + 1; j < line.size(); ++j)
        if (!continuation_byte(static_cast<unsigned char>(line[j]))) more = true;
      if (!more) return line;
      line.resize(i);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      return line + "…";
    }
  }
  return line;
}

}  // namespace

long long tray_elapsed_in_range(long long elapsed_seconds) {
  return std::clamp(elapsed_seconds, 0LL, tray_elapsed_max_seconds);
}

std::string tray_running_line(const std::string& company, long long elapsed_seconds) {
  long long seconds = tray_elapsed_in_range(elapsed_seconds);
  char clock[32];
  std::snprintf(clock, sizeof clock, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  std::string name = one_short_line(company);
  return name.empty() ? std::string(clock) : name + " · " + clock;
}

}  // namespace taruss
