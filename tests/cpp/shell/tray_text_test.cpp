#include "shell/tray_text.h"

#include <gtest/gtest.h>

#include <string>

using namespace taruss;

namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

struct LineCase {
  const char* name;
  std::string company;
  long long elapsed;
  std::string line;
};

TEST(TrayText, RunningLine) {
  const LineCase cases[] = {
      {"company and clock", "Alfa Kft.", 3725, "Alfa Kft. · 1:02:05"},
      {"clock alone", "", 59, "0:00:59"},
      {"negative time shows zero", "Alfa", -5, "Alfa · 0:00:00"},
      {"newlines and tabs become blanks", "Alfa\nKft.\t", 0, "Alfa Kft. · 0:00:00"},
      {"only control characters is no company", "\n\r", 1, "0:00:01"},
      {"exactly the limit is kept whole", repeat("a", 40), 0, repeat("a", 40) + " · 0:00:00"},
      {"a longer name is cut with an ellipsis", repeat("a", 41), 0, repeat("a", 39) + "… · 0:00:00"},
      {"accented letters count as one each", repeat("é", 45), 0, repeat("é", 39) + "… · 0:00:00"},
      {"an absurd time is held to the range", "", 9'223'372'036'854'775'807LL, "2777777:46:40"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_running_line(c.company, c.elapsed), c.line) << c.name;
}

TEST(TrayText, ElapsedInRange) {
  EXPECT_EQ(tray_elapsed_in_range(-1), 0);
  EXPECT_EQ(tray_elapsed_in_range(90'000), 90'000);
  EXPECT_EQ(tray_elapsed_in_range(9'223'372'036'854'775'807LL), tray_elapsed_max_seconds);
}

}  // namespace
