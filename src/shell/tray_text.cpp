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
  auto starts_char = [](char c) { return !continuation_byte(static_cast<unsigned char>(c)); };
  if (std::ranges::count_if(line, starts_char) <= static_cast<std::ptrdiff_t>(tray_company_max_chars)) return line;
  // More follow: the last character's room goes to the ellipsis.
  std::size_t cut = 0;
  for (std::size_t kept = 0; cut < line.size(); ++cut)
    if (starts_char(line[cut]) && kept++ == tray_company_max_chars - 1) break;
  line.resize(cut);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + "…";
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
