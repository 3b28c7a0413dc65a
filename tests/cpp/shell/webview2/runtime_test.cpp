// The Win32 runtime under wine: news from another thread reaches the
// window's thread, as a second start's does.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "platform/single_instance.h"
#include "shell/backend.h"
#include "shell/runtime.h"

using namespace taruss;

namespace {

TEST(WebView2Runtime, SecondStartIsWorkedOnTheWindowsThread) {
  runtime_prepare({}, nullptr);
  const std::string key = "hu.taruss.idomero.thread-" + std::to_string(GetCurrentProcessId());
  const DWORD window_thread = GetCurrentThreadId();
  DWORD listener = 0, handled_on = 0;
  std::vector<std::string> got;
  auto handler = on_main_thread(SecondStartFn([&](std::vector<std::string> argv, std::string) {
    handled_on = GetCurrentThreadId();
    got = std::move(argv);
    request_exit(0);
  }));
  auto first = claim_single_instance(key, {"first"}, [&](std::vector<std::string> argv, std::string cwd) {
    listener = GetCurrentThreadId();
    handler(std::move(argv), std::move(cwd));
  });
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(*first, InstanceRole::primary);
  // The second start, as a later process makes it (the mutex is taken, so it hands over).
  std::expected<InstanceRole, std::string> second = std::unexpected(std::string());
  std::thread later([&] { second = claim_single_instance(key, {"second", "--x"}, nullptr); });
  EXPECT_EQ(runtime_run(), 0);
  later.join();
  release_single_instance();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, InstanceRole::handed_over);
  EXPECT_EQ(got, (std::vector<std::string>{"second", "--x"}));
  EXPECT_NE(listener, window_thread) << "the news comes on the pipe's listener thread";
  EXPECT_EQ(handled_on, window_thread);
}

}  // namespace
