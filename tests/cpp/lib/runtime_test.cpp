// Worker-thread commands and their replies, marshalled back to the main loop:
// many workers at once, and a running assistant command cut short by
// agent_cancel. Built under ThreadSanitizer, these are what it watches.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../agent/agent_env.h"
#include "lib/commands.h"

using namespace taruss;

namespace {

using nlohmann::json;

// Turns the default main context until `done` holds.
template <class Done>
void turn_main_loop_until(Done done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

TEST(Runtime, RepliesOfConcurrentWorkersArriveOnTheMainThreadOnceEach) {
  constexpr int workers = 24;
  const auto main_thread = std::this_thread::get_id();
  // Written by the replies alone; a reply run off the main thread races here.
  std::map<int, int> answers;
  std::vector<std::string> errors;
  int replies = 0;
  for (int i = 0; i < workers; ++i) {
    auto work = [i]() -> Reply {
      if (i % 6 == 5) throw std::runtime_error("worker " + std::to_string(i) + " failed");
      std::string text;
      for (int k = 0; k < 1000; ++k) text += std::to_string(i);
      return json{{"i", i}, {"text", text}};
    };
    run_blocking(work, [&, main_thread](Reply r) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      ++replies;
      if (r) ++answers[(*r)["i"].get<int>()];
      else errors.push_back(r.error());
    });
  }
  turn_main_loop_until([&] { return replies == workers; });

  for (int i = 0; i < workers; ++i) {
    if (i % 6 == 5) {
      EXPECT_FALSE(answers.contains(i)) << i;
      EXPECT_NE(std::find(errors.begin(), errors.end(), "worker " + std::to_string(i) + " failed"), errors.end());
    } else {
      EXPECT_EQ(answers[i], 1) << i;
    }
  }
}

// A user whose assistant CLI hangs in `claude auth status` until it is killed;
// exec, so that the killed child is the one that hangs.
class HangingAgent : public AgentEnv {
 protected:
  void SetUp() override {
    AgentEnv::SetUp();
    write_text(home / ".local/bin/claude", "#!/bin/sh\ntouch \"$HOME/started\"\nexec sleep 600\n");
    fs::permissions(home / ".local/bin/claude", fs::perms::owner_all);
  }
};

WindowOps absent_window() {
  WindowOps w;
  w.exists = [](std::string_view) { return false; };
  return w;
}

TEST_F(HangingAgent, AgentCancelEndsTheRunningCheckAndItRepliesOnTheMainThread) {
  const WindowOps window = absent_window();
  const CommandEnv env{.window = window, .restart = [] {}};
  const auto main_thread = std::this_thread::get_id();
  std::optional<Reply> check, cancel;
  cancel_requested = true;  // left over from an earlier command: agent_check starts afresh
  dispatch_command(env, "agent_check", json::object(), [&](Reply r) {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    check = std::move(r);
  });
  // The child is running once it has marked the folder; until then, keep the loop turning.
  while (!fs::exists(home / "started")) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::yield();
  }
  ASSERT_FALSE(check) << "the check ended before it was cancelled";

  dispatch_command(env, "agent_cancel", json::object(), [&](Reply r) { cancel = std::move(r); });
  ASSERT_TRUE(cancel && *cancel);
  turn_main_loop_until([&] { return check.has_value(); });
  // A cancelled status query never printed the sign-in marker.
  ASSERT_TRUE(*check) << check->error();
  EXPECT_EQ(**check, "belepes");
}

}  // namespace
