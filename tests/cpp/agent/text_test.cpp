// tail_chars, and the commands when the work folder cannot be made.
#include "agent_env.h"
#include "platform/errors.h"

using namespace taruss;

namespace {

std::string repeat(std::string_view piece, int times) {
  std::string s;
  // Counts pieces, not bytes: repeat("é", 1600) is 1600 characters in 3200 bytes, a difference the
  // multi-byte rows depend on.
  for (int i = 0; i < times; ++i) s += piece;
  return s;
}

// Trimming has to come before the cut. With "abcdef   \n" and n = 3, trimming leaves "abcdef" and
// the cut then gives "def"; cut first, the last three would be white space and nothing would
// remain.
TEST(TailChars, TrimThenCutByCharacters) {
  const struct Row {
    const char* name;
    std::string text;
    std::size_t n;
    std::string expected;
  } rows[] = {
      {"short text comes back whole, trimmed", "  kész\n", 400, "kész"},
      {"1600 characters keep the last 1500", repeat("a", 100) + repeat("b", 1500), 1500, repeat("b", 1500)},
      {"multi-byte characters count once", repeat("é", 1600), 1500, repeat("é", 1500)},
      {"four-byte characters count once", "x" + repeat("\xF0\x9F\x98\x80", 5), 3, repeat("\xF0\x9F\x98\x80", 3)},
      {"exactly n characters", "őű", 2, "őű"},
      {"Unicode white space at both ends",
       "\xC2\xA0\xE3\x80\x80\t\r\n hiba\xE2\x80\xA8\xE2\x80\x83\xC2\x85", 400, "hiba"},
      {"inner white space stays", "\n a \xC2\xA0 b \n", 400, "a \xC2\xA0 b"},
      {"cut after trimming", "abcdef   \n", 3, "def"},
      {"only white space", " \n\t\xE3\x80\x80", 400, ""},
      {"empty", "", 300, ""},
      {"zero characters", "abc", 0, ""},
      {"replacement characters count once", "\xEF\xBF\xBD\xEF\xBF\xBDz", 2, "\xEF\xBF\xBDz"},
  };
  for (const auto& row : rows) EXPECT_EQ(tail_chars(row.text, row.n), row.expected) << row.name;
}

class WorkFolderTest : public AgentEnv {};

TEST_F(WorkFolderTest, UnusableDataFolderFailsEveryCommandWithTheSystemText) {
  write_text(root / "a-file", "");
  // A regular file stands where the data folder should be, so no folder can be made below it and
  // the system answers ENOTDIR.
  put_env("XDG_DATA_HOME", (root / "a-file").string());
  install_fake_claude();
  const std::string expected = os_error_text(ENOTDIR);
  auto check = agent_check(AgentSetup{});
  auto fix = agent_fix("belepes", AgentSetup{});
  auto run = agent_run(AgentSetup{});
  ASSERT_FALSE(check);
  ASSERT_FALSE(fix);
  ASSERT_FALSE(run);
  EXPECT_EQ(check.error(), expected);
  EXPECT_EQ(fix.error(), expected);
  EXPECT_EQ(run.error(), expected);
  // The fake assistant is installed, so its empty call log shows that the three commands gave up
  // before running it.
  EXPECT_EQ(calls(), "");
}

}  // namespace
