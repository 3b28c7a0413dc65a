// The one way this program starts a child process: hidden (own session, no
// terminal; on Windows no console window), stdin from the null device, both
// output streams captured to one file, a hard time limit and a cancel flag.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace taruss {

// A child-process description. The program path is taken as it is (no PATH
// search; on Windows a bare file name is left to the system's own search);
// each argument reaches the child as one argument.
struct ProcessCommand {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> unset_env;                       // removed from the host's environment
  std::vector<std::pair<std::string, std::string>> set_env;  // then set (replacing)
};

struct CommandOutcome {
  bool success = false;  // exited by itself with code 0
  std::string output;    // stdout and stderr in write order, lossy UTF-8
};

// Only this many trailing bytes of a capture file are read back: callers look
// for short markers and keep only the tail, and an assistant may print without end.
inline constexpr std::size_t capture_read_limit = 1 << 20;

// UTF-8 decoding that replaces each maximal invalid subsequence with U+FFFD,
// as captured output is read back.
std::string utf8_lossy(std::string_view in);

// Runs `command` with `work_dir` as its current folder and blocks until it ends.
// The child starts from the start environment with the command's changes.
// The capture file "kimenet-<ns since 1970>.txt" lies in work_dir's parent and
// is deleted afterwards. Polls every 200 ms; a child running longer than
// `limit`, or still running once `cancel` is set, is killed with its whole
// process group (on Windows its job object: everything it started) and counts
// as failed. Errors are the operating system's texts.
std::expected<CommandOutcome, std::string> run_captured(const ProcessCommand& command,
                                                        const std::filesystem::path& work_dir,
                                                        std::chrono::nanoseconds limit,
                                                        const std::atomic<bool>& cancel);

// The program's exit clean-up: ends every child that run_captured is waiting
// for, with its process group (TERM, then KILL after a short grace; on
// Windows its job object is ended), and
// removes its capture file. Returns once they are gone; a run_captured that
// would start a child afterwards fails instead. Any thread.
void end_running_children();

}  // namespace taruss
