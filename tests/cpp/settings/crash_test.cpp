#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "settings_env.h"

namespace {

using CrashTest = SettingsEnv;

// A process killed at any moment while it saves over and over leaves a file
// that loads as one of the records it was writing, never a torn one.
TEST_F(CrashTest, KilledInTheMiddleOfSavesLeavesAWholeFile) {
  DesktopSettings a = default_settings();
  a.token = "elso-token";
  a.device_name = std::string(4000, 'a');  // long enough that a write takes a while
  DesktopSettings b = default_settings();
  b.token = "masodik-token";
  b.device_uuid = "u-2";
  b.device_name = "Második gép";
  b.always_on_top = false;

  std::mt19937 random(12345);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      for (unsigned i = 0;; ++i) {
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
    EXPECT_TRUE(*loaded == a || *loaded == b);
  }
}

}  // namespace
