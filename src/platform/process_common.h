// The parts of the process runner that are the same on every OS.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace taruss {

// W's parent + "kimenet-" + nanoseconds since 1970 (0 before it) + ".txt".
std::filesystem::path capture_file_path(const std::filesystem::path& work_dir);
// The last capture_read_limit bytes of the file; empty when it cannot be read.
std::string read_capture_tail(const std::filesystem::path& path);
// The start environment as "NAME=value" entries with the command's removals
// and settings applied. Windows compares names without regard to case.
std::vector<std::string> child_environment(const ProcessCommand& command, bool names_ignore_case);

}  // namespace taruss
