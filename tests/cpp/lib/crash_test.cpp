#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "platform/data_protection.h"
#include "settings_env.h"

using namespace taruss;

namespace {

using CrashTest = SettingsEnv;

// The names in a folder, sorted; none when it does not exist.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Every protected value in every file under `root` that the key on disk opens,
// and every plain copy of one of `tokens`.
std::vector<std::string> readable_tokens(const std::filesystem::path& root, const std::vector<std::string>& tokens) {
  static constexpr std::string_view marker = "taruss-protected:v1:";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::string bytes = read_bytes(entry.path());
    for (const auto& t : tokens)
      if (bytes.find(t) != std::string::npos) found.push_back(entry.path().string() + ": " + t);
    for (auto at = bytes.find(marker); at != std::string::npos; at = bytes.find(marker, at + 1)) {
      auto end = bytes.find('"', at);
      if (unprotect_token(bytes.substr(at, end == std::string::npos ? end : end - at)))
        found.push_back(entry.path().string() + ": a protected token that opens");
    }
  }
  return found;
}

// A process killed at any moment while it saves over and over leaves a file
// that loads as one of the records it was writing, never a torn one, and the
// next load removes what the killed save left behind. Every other round
// starts without a key, so that the kill also finds a key being made. After
// the sign-out nothing anywhere in the program's folders gives a token.
TEST_F(CrashTest, KilledInTheMiddleOfSavesLeavesAWholeFileAndNothingElse) {
  DesktopSettings a = default_settings();
  a.token = "elso-token";
  a.device_name = std::string(4000, 'a');  // long enough that a write takes a while
  DesktopSettings b = default_settings();
  b.token = "masodik-token";
  b.device_uuid = "u-2";
  b.device_name = "Második gép";
  b.always_on_top = false;
  auto without_token = [](DesktopSettings s) {
    s.token.reset();
    return s;
  };

  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const bool new_keys = round % 2 == 1;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (unsigned i = 0;; ++i) {
        if (new_keys) ::unlink(key_file().c_str());
        if (!save_settings(i % 2 ? b : a)) ::_exit(1);
        if (i == 0) (void)::write(ready[1], "x", 1);
      }
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the saving process failed";
    ::close(ready[0]);
    ::usleep(std::uniform_int_distribution<unsigned>(0, 3000)(random));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving process stopped by itself";

    auto loaded = load_settings();
    ASSERT_TRUE(loaded) << loaded.error();
    if (new_keys) {
      // Killed between a new key and the file sealed with it, the token is lost, nothing else.
      EXPECT_TRUE(without_token(*loaded) == without_token(a) || without_token(*loaded) == without_token(b));
    } else {
      EXPECT_TRUE(*loaded == a || *loaded == b);
    }
    EXPECT_EQ(names_in(config_folder()), std::vector<std::string>{"settings.json"});
    auto data = names_in(data_folder());
    EXPECT_TRUE(data.empty() || data == std::vector<std::string>{"token.key"}) << ::testing::PrintToString(data);
  }

  ASSERT_TRUE(clear_settings());
  EXPECT_EQ(readable_tokens(root, {"elso-token", "masodik-token"}), std::vector<std::string>{});
}

}  // namespace
