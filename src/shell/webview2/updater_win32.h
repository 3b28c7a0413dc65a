// The Windows backend's own pieces of the update download and install.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taruss {

// A Content-Length header's value: the length, nothing for a value that is
// not a number, and update_too_large past `limit` (also for a number too
// long to count).
std::expected<std::optional<std::uint64_t>, std::string> announced_length(std::string_view header, std::size_t limit);

// Removes the folders in `temp` that start_installer made for earlier
// installers (an installer on Windows cannot remove its own). Called at
// start-up; a folder that cannot go yet stays for the next start.
void remove_earlier_installer_folders(const std::filesystem::path& temp);

}  // namespace taruss
