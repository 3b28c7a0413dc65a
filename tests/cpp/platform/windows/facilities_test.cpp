// The shell's facilities on Windows: start at log-on, single instance, the
// execution state during a run.
#include <condition_variable>
#include <mutex>

#include "manifest/manifest.h"
#include "platform/autostart.h"
#include "platform/process.h"
#include "platform/single_instance.h"
#include "platform/sleep_inhibit.h"
#include "windows_env.h"

using namespace taruss;

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::optional<std::wstring> run_value() {
  wchar_t data[2048];
  DWORD size = sizeof data;
  if (RegGetValueW(HKEY_CURRENT_USER, run_key, widen(manifest::product_name).c_str(), RRF_RT_REG_SZ, nullptr, data,
                   &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(data);
}

void set_run_value(const std::wstring& text) {
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, run_key, widen(manifest::product_name).c_str(), REG_SZ, text.c_str(),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

TEST(WindowsAutostart, RunValueWrittenReadAndRemoved) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  ASSERT_TRUE(autostart_disable());
  EXPECT_EQ(autostart_is_enabled(), false);

  ASSERT_TRUE(autostart_enable());
  // The installed executable, quoted, with no arguments.
  EXPECT_EQ(run_value(), L"\"" + std::wstring(self) + L"\"");
  EXPECT_EQ(autostart_is_enabled(), true);
  ASSERT_TRUE(autostart_disable());
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(autostart_is_enabled(), false);

  // A value under the same name that starts something else is not ours: off,
  // and left alone by disable.
  const std::wstring foreign = L"\"C:\\Program Files\\Mas\\mas.exe\" --tray";
  set_run_value(foreign);
  EXPECT_EQ(autostart_is_enabled(), false);
  ASSERT_TRUE(autostart_disable());
  EXPECT_EQ(run_value(), foreign);
  RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, widen(manifest::product_name).c_str());
}

using WindowsSingleInstance = WindowsEnv;

TEST_F(WindowsSingleInstance, SecondStartHandsOverAndExitsZero) {
  const std::string key = "hu.taruss.idomero.test-" + std::to_string(GetCurrentProcessId());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got_argv;
  std::string got_cwd;
  auto first = claim_single_instance(key, {"first"}, [&](std::vector<std::string> argv, std::string cwd) {
    std::lock_guard lock(m);
    got_argv = std::move(argv);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, InstanceRole::primary);

  std::atomic<bool> cancel{false};
  fs::path work = root / "munka";
  fs::create_directories(work);
  auto second = run_captured(
      ProcessCommand{.program = helper_program(), .args = {"second-start", key, "--x", "két szó"}, .unset_env = {}, .set_env = {}},
      work, 30s, cancel);
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->success) << second->output;  // exit status 0
  EXPECT_EQ(second->output, "handed over");
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !got_argv.empty(); }));
    EXPECT_EQ(std::vector<std::string>(got_argv.end() - 3, got_argv.end()),
              (std::vector<std::string>{key, "--x", "két szó"}));
    EXPECT_EQ(utf8_path(got_cwd), work);
  }
  release_single_instance();

  // Once the first has gone, the next start is the primary itself.
  auto again = claim_single_instance(key, {"again"}, nullptr);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, InstanceRole::primary);
  release_single_instance();
}

// SetThreadExecutionState answers with the state before the call, so a call
// that repeats the current request reads it without changing it.
EXECUTION_STATE current_request(EXECUTION_STATE probe) { return SetThreadExecutionState(probe); }

TEST(WindowsSleepInhibit, ExecutionStateSetAndCleared) {
  {
    SleepInhibitor awake = inhibit_sleep("Az MI-kollégák dolgoznak.");
    EXPECT_TRUE(awake.held());
    EXPECT_EQ(current_request(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    SleepInhibitor moved = std::move(awake);
    EXPECT_FALSE(awake.held());
    EXPECT_TRUE(moved.held());
  }
  EXPECT_EQ(current_request(ES_CONTINUOUS), ES_CONTINUOUS);
}

}  // namespace
