// Per-user folders of the application, keyed by the application identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace taruss {

// The roaming configuration folder (settings.json lives here). Not created.
std::expected<std::filesystem::path, std::string> config_dir();
// The local data folder (the assistant's folders, the token key). Not created.
std::expected<std::filesystem::path, std::string> local_data_dir();
// The user's home folder: $HOME, else the password database (on Windows
// USERPROFILE, else the profile known folder).
std::expected<std::filesystem::path, std::string> home_dir();

}  // namespace taruss
