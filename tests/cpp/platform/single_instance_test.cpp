// Single instance with real processes: the first claim listens, a later one
// (a forked child) hands its command line over and is told to end.
#include <gtest/gtest.h>

#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../common/temp_files.h"
#include "platform/single_instance.h"

using namespace taruss;

namespace {

namespace fs = std::filesystem;

struct TempRuntime {
  testfiles::TempDir tmp;
  fs::path dir = tmp.path;
  TempRuntime() { setenv("XDG_RUNTIME_DIR", dir.c_str(), 1); }
  ~TempRuntime() { release_single_instance(); }
};

// The exit status of a child that claims the same key.
pid_t claim_in_child(const std::string& key, std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    auto role = claim_single_instance(key, argv, nullptr);
    _exit(!role ? 2 : *role == InstanceRole::handed_over ? 0 : 1);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SingleInstance, ALaterStartHandsItsCommandLineToTheFirst) {
  TempRuntime runtime;
  std::vector<std::vector<std::string>> seen;
  auto first = claim_single_instance("hu.taruss.test", {"first"}, [&](std::vector<std::string> argv, std::string cwd) {
    EXPECT_FALSE(cwd.empty());
    seen.push_back(std::move(argv));
  });
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, InstanceRole::primary);

  pid_t child = claim_in_child("hu.taruss.test", {"taruss-idomero", "--x", "é ű"});
  while (seen.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(exit_status(child), 0);
  EXPECT_EQ(seen, (std::vector<std::vector<std::string>>{{"taruss-idomero", "--x", "é ű"}}));

  // Another key is another program.
  pid_t other = claim_in_child("hu.taruss.other", {"x"});
  EXPECT_EQ(exit_status(other), 1);
}

TEST(SingleInstance, ASocketLeftByAnEndedInstanceIsTakenOver) {
  TempRuntime runtime;
  fs::path path = runtime.dir / "hu.taruss.test.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // bound, never listening: what a crashed instance leaves

  auto role = claim_single_instance("hu.taruss.test", {"x"}, nullptr);
  ASSERT_TRUE(role.has_value()) << role.error();
  EXPECT_EQ(*role, InstanceRole::primary);
}

TEST(SingleInstance, TheFallbackFolderMustBeOursAlone) {
  unsetenv("XDG_RUNTIME_DIR");
  std::string key = "hu.taruss.test-" + std::to_string(getpid());
  fs::path dir = "/tmp/" + key + "-" + std::to_string(getuid());
  struct Row {
    mode_t mode;
    bool accepted;
  };
  for (const Row& row : {Row{0700, true}, Row{0777, false}, Row{0750, false}}) {
    fs::remove_all(dir);
    ASSERT_EQ(mkdir(dir.c_str(), row.mode), 0);
    chmod(dir.c_str(), row.mode);
    auto role = claim_single_instance(key, {"x"}, nullptr);
    EXPECT_EQ(role.has_value(), row.accepted) << std::oct << row.mode;
    release_single_instance();
  }
  fs::remove_all(dir);
}

}  // namespace
