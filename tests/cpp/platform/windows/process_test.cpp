// The runner on Windows: capture, limit, cancel, the job object, the hidden
// console, start failures, the child's environment and arguments.
#include <thread>

#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/process.h"
#include "platform/windows/handle.h"
#include "windows_env.h"

using namespace taruss;

namespace {

using namespace std::chrono_literals;

class WindowsProcess : public WindowsEnv {
 protected:
  void SetUp() override {
    WindowsEnv::SetUp();
    work = root / "mi-kollegak" / "munka";
    fs::create_directories(work);
  }
  std::expected<CommandOutcome, std::string> run(std::vector<std::string> args, std::chrono::nanoseconds limit = 30s,
                                                 ProcessCommand command = {}) {
    command.program = helper_program();
    command.args = std::move(args);
    return run_captured(command, work, limit, cancel);
  }
  // Nothing but the work folder is left beside it: the capture file is gone.
  // A deleted file still open somewhere stays listed until its last handle
  // closes, which under wine can come a moment after the child has ended.
  void expect_no_capture_left() {
    for (int i = 0; i < 20 && std::distance(fs::directory_iterator(work.parent_path()), {}) > 1; ++i) Sleep(100);
    for (const auto& e : fs::directory_iterator(work.parent_path()))
      EXPECT_EQ(e.path().filename(), L"munka") << narrow(e.path().wstring());
  }
  fs::path work;
  std::atomic<bool> cancel{false};
};

TEST_F(WindowsProcess, OutcomesOfChildrenThatEndByThemselves) {
  struct Row {
    std::vector<std::string> args;
    bool success;
    std::string output;
  } rows[] = {
      {{"streams"}, true, "out1 err1 out2"},  // both streams in write order
      {{"exit", "0"}, true, ""},
      {{"exit", "3"}, false, ""},
      {{"stdin"}, true, "eof"},               // standard input is the null device
      {{"console"}, true, "no window, own console"},  // CREATE_NO_WINDOW: a console, never a window
      {{"args", "two words", "", "q\"uote", "back\\slash\\", "a\\\\\"b", "ő ű"},
       true,
       "[two words][][q\"uote][back\\slash\\][a\\\\\"b][ő ű]"},
  };
  for (const auto& row : rows) {
    auto outcome = run(row.args);
    ASSERT_TRUE(outcome) << row.args[0] << ": " << outcome.error();
    EXPECT_EQ(outcome->success, row.success) << row.args[0];
    EXPECT_EQ(outcome->output, row.output) << row.args[0];
  }
  expect_no_capture_left();
}

TEST_F(WindowsProcess, LimitEndsTheChildAndWhatItStarted) {
  auto start = std::chrono::steady_clock::now();
  auto outcome = run({"tree"}, 1s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);
  // The grandchild, in the same job object, is gone too.
  DWORD grandchild = static_cast<DWORD>(std::stoul(outcome->output));
  UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h.get(), 5000), WAIT_OBJECT_0);
  }
  expect_no_capture_left();
}

TEST_F(WindowsProcess, WhatAChildStartedOutlivesItWhenItEndsByItselfWithAnyCode) {
  for (const char* code : {"0", "3"}) {
    auto outcome = run({"started", code});
    ASSERT_TRUE(outcome) << code << ": " << outcome.error();
    EXPECT_EQ(outcome->success, std::string(code) == "0");
    DWORD grandchild = static_cast<DWORD>(std::stoul(outcome->output));
    UniqueHandle h(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild));
    ASSERT_TRUE(h) << code;
    EXPECT_EQ(WaitForSingleObject(h.get(), 1000), static_cast<DWORD>(WAIT_TIMEOUT)) << code << ": ended with its parent";
    TerminateProcess(h.get(), 0);
  }
  expect_no_capture_left();
}

TEST_F(WindowsProcess, CancelEndsTheChildAtTheNextPoll) {
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    cancel = true;
  });
  auto start = std::chrono::steady_clock::now();
  auto outcome = run({"sleep", "30000"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->output, "asleep");  // what it wrote before
  EXPECT_LT(took, 5s);

  // Already set at the start: ended on the first poll.
  start = std::chrono::steady_clock::now();
  outcome = run({"sleep", "30000"});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(WindowsProcess, ChildThatCannotStartGivesTheSystemsText) {
  ProcessCommand missing{.program = narrow((root / "nincs.exe").wstring()), .args = {}, .unset_env = {}, .set_env = {}};
  auto outcome = run_captured(missing, work, 10s, cancel);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), os_error_text(ERROR_FILE_NOT_FOUND));
  expect_no_capture_left();

  // A current folder that does not exist.
  auto gone = run_captured(ProcessCommand{.program = helper_program(), .args = {"exit", "0"}, .unset_env = {}, .set_env = {}},
                           root / "nincs" / "munka", 10s, cancel);
  ASSERT_FALSE(gone);
}

TEST_F(WindowsProcess, EnvironmentIsTheStartOneWithTheCommandsChanges) {
  set_env(L"ANTHROPIC_API_KEY", L"secret");
  set_env(L"TARUSS_KEPT", L"maradt");
  keep_start_environment();
  // Set after the start: not the user's, so not the child's.
  set_env(L"TARUSS_LATER", L"kesobb");
  ProcessCommand command;
  command.unset_env = {"anthropic_api_key"};  // Windows names have no case
  command.set_env = {{"MCP_CONNECTION_NONBLOCKING", "0"}, {"TARUSS_KEPT", "új"}};
  auto outcome = run({"env", "ANTHROPIC_API_KEY", "TARUSS_KEPT", "TARUSS_LATER", "MCP_CONNECTION_NONBLOCKING", "SystemRoot"},
                     30s, command);
  ASSERT_TRUE(outcome) << outcome.error();
  auto system_root = narrow(env_wide(L"SystemRoot").value_or(L""));
  EXPECT_EQ(outcome->output, "ANTHROPIC_API_KEY unset;TARUSS_KEPT=új;TARUSS_LATER unset;MCP_CONNECTION_NONBLOCKING=0;SystemRoot=" +
                                 system_root + ";");
}

TEST_F(WindowsProcess, BareProgramNameIsFoundByTheSystemsSearch) {
  ProcessCommand cmd{.program = "cmd.exe", .args = {"/c", "exit 7"}, .unset_env = {}, .set_env = {}};
  auto outcome = run_captured(cmd, work, 30s, cancel);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
}

TEST_F(WindowsProcess, EndOfTheProgramEndsRunningChildren) {
  std::optional<std::expected<CommandOutcome, std::string>> outcome;
  std::thread runner([&] { outcome = run({"tree"}); });
  std::this_thread::sleep_for(1500ms);
  auto start = std::chrono::steady_clock::now();
  end_running_children();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  runner.join();
  ASSERT_TRUE(outcome && *outcome);
  EXPECT_FALSE((*outcome)->success);
  DWORD grandchild = static_cast<DWORD>(std::stoul((*outcome)->output));
  UniqueHandle h(OpenProcess(SYNCHRONIZE, FALSE, grandchild));
  if (h) {
    EXPECT_EQ(WaitForSingleObject(h.get(), 5000), WAIT_OBJECT_0);
  }
  expect_no_capture_left();
  // Nothing starts afterwards.
  auto later = run({"exit", "0"});
  EXPECT_FALSE(later);
}

}  // namespace
