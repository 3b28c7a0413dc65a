// The child-process runner with real /bin/sh children.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <regex>
#include <thread>

#include "agent_env.h"
#include "platform/errors.h"
#include "platform/process.h"

using namespace std::chrono_literals;

namespace {

ProcessCommand shell(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, {}, {}}; }

class RunnerTest : public AgentEnv {
 protected:
  void SetUp() override {
    AgentEnv::SetUp();
    w = root / "mi-kollegak" / "munka";
    fs::create_directories(w);
  }

  // Every run must leave no capture file behind, whatever its outcome.
  std::expected<CommandOutcome, std::string> run(const ProcessCommand& c, std::chrono::nanoseconds limit = 30s) {
    auto outcome = run_captured(c, w, limit, cancel);
    for (const auto& e : fs::directory_iterator(w.parent_path()))
      EXPECT_NE(e.path().filename().string().rfind("kimenet-", 0), 0u) << e.path();
    return outcome;
  }

  // Sets the cancel flag once the child has written its pid to `pidfile` and
  // `ready` says so.
  std::thread cancel_when(fs::path pidfile, std::function<bool(pid_t)> ready) {
    return std::thread([this, pidfile, ready] {
      pid_t pid = 0;
      while ((pid = static_cast<pid_t>(std::atoi(read_text(pidfile).c_str()))) <= 0) std::this_thread::sleep_for(1ms);
      while (!ready(pid)) std::this_thread::sleep_for(1ms);
      cancel = true;
    });
  }

  fs::path w;
  std::atomic<bool> cancel{false};
};

// State letter of /proc/<pid>/stat, or 0 when the process is gone.
char process_state(pid_t pid) {
  std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

TEST_F(RunnerTest, FinishedChildren) {
  struct Row {
    const char* script;
    bool success;
    std::string output;
  } rows[] = {
      {"printf 'a1 '; printf 'b2 ' >&2; printf 'a3'; printf ' b4' >&2", true, "a1 b2 a3 b4"},
      {"echo out; exit 3", false, "out\n"},
      {"kill -TERM $$", false, ""},
      {"cat; echo 'stdin was empty'", true, "stdin was empty\n"},
      // Each maximal invalid sequence becomes one U+FFFD; a valid emoji stays.
      {"printf 'x\\377y\\300\\200z\\355\\240\\200w\\360\\237\\230\\200\\342\\202'", true,
       "x\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDw\xF0\x9F\x98\x80\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    auto outcome = run(shell(row.script));
    ASSERT_TRUE(outcome) << row.script << ": " << outcome.error();
    EXPECT_EQ(outcome->success, row.success) << row.script;
    EXPECT_EQ(outcome->output, row.output) << row.script;
  }
}

TEST_F(RunnerTest, ChildRunsInWorkFolderWithCaptureFileBesideIt) {
  auto outcome = run(shell("pwd; ls .."));
  ASSERT_TRUE(outcome) << outcome.error();
  std::regex expected("^" + w.string() + "\nkimenet-[0-9]+\\.txt\nmunka\n$");
  EXPECT_TRUE(std::regex_match(outcome->output, expected)) << outcome->output;
}

TEST_F(RunnerTest, EnvironmentChanges) {
  setenv("TARUSS_GONE", "secret", 1);
  setenv("TARUSS_REPLACED", "old", 1);
  ProcessCommand c = shell("echo \"${TARUSS_GONE-unset} $TARUSS_REPLACED $TARUSS_NEW\"");
  c.unset_env = {"TARUSS_GONE"};
  c.set_env = {{"TARUSS_REPLACED", "new"}, {"TARUSS_NEW", "1"}};
  auto outcome = run(c);
  unsetenv("TARUSS_GONE");
  unsetenv("TARUSS_REPLACED");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->output, "unset new 1\n");
}

TEST_F(RunnerTest, UnstartableProgramGivesSystemText) {
  write_text(root / "not-executable", "#!/bin/sh\n");
  fs::permissions(root / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
  struct Row {
    std::string program;
    int err;
  } rows[] = {{(root / "missing").string(), ENOENT}, {(root / "not-executable").string(), EACCES}};
  for (const auto& row : rows) {
    auto outcome = run({row.program, {}, {}, {}});
    ASSERT_FALSE(outcome) << row.program;
    EXPECT_EQ(outcome.error(), os_error_text(row.err));
  }
}

TEST_F(RunnerTest, ChildPastItsLimitIsKilledWithItsOutputKept) {
  auto outcome = run(shell("printf before; sleep 30; printf after"), 300ms);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->output, "before");
}

TEST_F(RunnerTest, OnlyTheDirectChildIsKilled) {
  fs::path pidfile = root / "grandchild";
  auto outcome = run(shell("sleep 30 & echo $! > '" + pidfile.string() + "'; wait"), 300ms);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  pid_t grandchild = std::atoi(read_text(pidfile).c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::kill(grandchild, 0), 0) << "the grandchild was killed too";
  ::kill(grandchild, SIGKILL);
}

TEST_F(RunnerTest, CancelSetBeforeTheStartKillsAtTheFirstPoll) {
  cancel = true;
  auto outcome = run(shell("printf started; sleep 30"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_TRUE(cancel) << "the runner never clears the flag";
}

TEST_F(RunnerTest, CancelDuringTheRunKills) {
  fs::path pidfile = root / "pid";
  auto canceller = cancel_when(pidfile, [](pid_t) { return true; });
  auto outcome = run(shell("printf started; echo $$ > '" + pidfile.string() + "'; sleep 30; printf late"));
  canceller.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->output, "started");
}

TEST_F(RunnerTest, ExitZeroBeforeThePollThatSeesTheCancelIsSuccess) {
  fs::path pidfile = root / "pid";
  // The flag goes up only after the child has exited (zombie or reaped).
  auto canceller = cancel_when(pidfile, [](pid_t pid) {
    char s = process_state(pid);
    return s == 0 || s == 'Z';
  });
  auto outcome = run(shell("echo $$ > '" + pidfile.string() + "'; sleep 0.3; printf done"));
  canceller.join();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->output, "done");
}

TEST_F(RunnerTest, HugeOutputKeepsOnlyTheTail) {
  // A 5 MB line without a line end, then binary noise with a known end.
  auto line = run(shell("yes | head -c 5000000 | tr -d '\\n'; printf END"));
  ASSERT_TRUE(line) << line.error();
  EXPECT_EQ(line->output.size(), capture_read_limit);
  EXPECT_TRUE(line->output.ends_with("yyyEND"));

  auto binary = run(shell("head -c 3000000 /dev/urandom; printf END"));
  ASSERT_TRUE(binary) << binary.error();
  EXPECT_TRUE(binary->output.ends_with("END"));
  EXPECT_LE(binary->output.size(), 3 * capture_read_limit);
}

}  // namespace
