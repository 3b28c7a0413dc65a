// The child-process runner with real /bin/sh children.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <functional>
#include <regex>
#include <thread>

#include "../agent/agent_env.h"
#include "platform/environment.h"
#include "platform/errors.h"
#include "platform/posix/spawn.h"
#include "platform/process.h"

using namespace taruss;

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

// Whether the process is gone (or only a zombie) within a generous wait.
bool ends_soon(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    char s = process_state(pid);
    if (s == 0 || s == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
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

// Whatever the child started goes with it at the limit and at a cancel, also
// what ignores TERM and keeps writing into the capture file.
TEST_F(RunnerTest, LimitAndCancelKillTheWholeProcessGroup) {
  fs::path pidfile = root / "grandchild";
  const std::string script = "trap '' TERM; (trap '' TERM; while :; do echo x; sleep 0.01; done) & echo $! > '" +
                             pidfile.string() + "'; sleep 30";
  for (bool by_cancel : {false, true}) {
    SCOPED_TRACE(by_cancel ? "cancel" : "limit");
    fs::remove(pidfile);
    cancel = false;
    std::thread canceller;
    if (by_cancel) canceller = cancel_when(pidfile, [](pid_t) { return true; });
    auto outcome = run(shell(script), by_cancel ? 30s : 500ms);
    if (canceller.joinable()) canceller.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->success);
    pid_t grandchild = std::atoi(read_text(pidfile).c_str());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_soon(grandchild)) << "the grandchild survived";
    if (process_state(grandchild) != 0) ::kill(grandchild, SIGKILL);
  }
}

TEST_F(RunnerTest, CancelSetBeforeTheStartKillsAtTheFirstPoll) {
  cancel = true;
  // The flag stays in force for every child after a kill, as a setup step of
  // two commands in a row relies on.
  for (int i = 0; i < 2; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto outcome = run(shell("sleep 30"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_FALSE(outcome->success);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "child " << i << " ran on";
  }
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

namespace {

// The program's side, in a process of its own (the exit clean-up is for good):
// what `body` returns becomes the exit status; the rest of the test process
// stays untouched.
int in_own_process(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Waits for a child's pid file.
pid_t pid_from(const fs::path& file) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    pid_t pid = std::atoi(read_text(file).c_str());
    if (pid > 0) return pid;
    std::this_thread::sleep_for(5ms);
  }
  return 0;
}

// At the end of the program every running child goes with its whole group:
// TERM first, and KILL for what ignores it. Capture files go too, and no
// child starts afterwards.
TEST_F(RunnerTest, ExitCleanUpEndsEveryRunningChildAndItsGroup) {
  const fs::path heard = root / "heard", polite = root / "polite", stubborn = root / "stubborn",
                 grandchild = root / "grandchild";
  const ProcessCommand listens = shell("trap 'echo TERM > \"" + heard.string() + "\"; exit 0' TERM; echo $$ > '" +
                                       polite.string() + "'; while :; do sleep 0.05; done");
  const ProcessCommand ignores = shell("trap '' TERM; (while :; do echo x; sleep 0.01; done) & echo $! > '" +
                                       grandchild.string() + "'; echo $$ > '" + stubborn.string() +
                                       "'; while :; do sleep 1; done");
  int status = in_own_process([&] {
    std::atomic<bool> never{false};
    for (const ProcessCommand* c : {&listens, &ignores})
      std::thread([this, c, &never] { (void)run_captured(*c, w, 4h, never); }).detach();
    if (!pid_from(polite) || !pid_from(grandchild) || !pid_from(stubborn)) return 10;
    end_running_children();
    // Nothing starts once the program is ending.
    auto late = run_captured(shell("echo late"), w, 30s, never);
    return late ? 11 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(heard), "TERM\n");
  for (const fs::path& file : {polite, stubborn, grandchild}) {
    pid_t pid = std::atoi(read_text(file).c_str());
    ASSERT_GT(pid, 0) << file;
    EXPECT_TRUE(ends_soon(pid)) << file.filename() << " survived the program";
    if (process_state(pid) != 0) ::kill(pid, SIGKILL);
  }
  for (const auto& e : fs::directory_iterator(w.parent_path()))
    EXPECT_NE(e.path().filename().string().rfind("kimenet-", 0), 0u) << e.path();
}

// Children start from the environment kept at start-up: what the program
// set for itself afterwards (the web engine's tuning) does not reach them,
// nor does the start-up notice's id; the command's own changes apply on top.
TEST_F(RunnerTest, ChildrenStartFromTheEnvironmentKeptAtStart) {
  const fs::path seen = root / "seen", spawned = root / "spawned";
  int status = in_own_process([&] {
    ::setenv("TARUSS_USERS", "start", 1);
    ::setenv("DESKTOP_STARTUP_ID", "launch-1", 1);
    ::unsetenv("JSC_useJIT");
    keep_start_environment();
    ::setenv("JSC_useJIT", "false", 1);
    ::setenv("TARUSS_USERS", "changed", 1);
    ProcessCommand c = shell("echo \"${JSC_useJIT-unset} $TARUSS_USERS ${DESKTOP_STARTUP_ID-unset} $TARUSS_NEW\"");
    c.set_env = {{"TARUSS_NEW", "1"}};
    std::atomic<bool> never{false};
    auto outcome = run_captured(c, w, 30s, never);
    if (!outcome) return 10;
    write_text(seen, outcome->output);
    // The same for the children started without the runner.
    SpawnEnvironment env;
    std::string entries;
    for (char* const* e = env.get(); *e; ++e)
      if (std::string_view(*e).starts_with("JSC_") || std::string_view(*e).starts_with("TARUSS_USERS="))
        entries += std::string(*e) + "\n";
    write_text(spawned, entries);
    return 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(seen), "unset start unset 1\n");
  EXPECT_EQ(read_text(spawned), "TARUSS_USERS=start\n");
}

}  // namespace
