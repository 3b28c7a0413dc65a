// Whole-file operations of the settings store: small files read at once and
// replaced whole, so that a crash leaves the old file or the new one.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace taruss {

// Whether the path's metadata can be read.
bool file_exists(const std::filesystem::path& path);
// The whole file; a file larger than `max_size` bytes is an error, not read.
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_size);
// Writes `text` to a temporary file beside `path`, flushes it to the disk and
// puts it in place of `path` in one step. A read-only `path` refuses, as a
// write in place would.
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view text);
// Removes the temporaries that replacements of `path` killed half-way left
// behind; one that a live replacement is writing stays. Failures are ignored.
void remove_stale_temporaries(const std::filesystem::path& path);
// Deletes the file; a missing file is an error.
std::expected<void, std::string> remove_file(const std::filesystem::path& path);

}  // namespace taruss
