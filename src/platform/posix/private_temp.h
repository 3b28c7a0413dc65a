// Temporary files that a writer fills and then moves into place (the settings
// file, the token key). A writer killed half-way leaves its temporary behind,
// with a token or key material in it; the next store operation removes it.
// A live writer holds an advisory lock on its temporary from creation until
// it closes it, which is how a sweep tells the two apart.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/posix/unique_fd.h"

namespace taruss {

struct PrivateTemp {
  UniqueFd fd;  // the lock lasts as long as this stays open
  std::filesystem::path path;
};

// Creates ".<name>.XXXXXX" in `dir`, mode 0600, and locks it. Errors are the
// operating system's texts.
std::expected<PrivateTemp, std::string> create_private_temp(const std::filesystem::path& dir, std::string_view name);
// Removes every ".<name>.XXXXXX" in `dir` that no writer holds. Failures are
// ignored: the next operation tries again.
void remove_stale_temps(const std::filesystem::path& dir, std::string_view name);

}  // namespace taruss
