// The update facility's steps, each usable on its own: the check, the
// verified download and the start of the installer. updater_facility binds
// them to the manifest's configuration and to the shell's runtime.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/runtime.h"
#include "shell/update_manifest.h"

inline constexpr std::string_view update_too_large = "A letöltés túl nagy.";
inline constexpr std::string_view update_too_slow = "A letöltés túllépte az időkorlátot.";
inline constexpr std::string_view update_no_key = "Ebben a változatban nincs beállítva a frissítések aláíró kulcsa.";

struct UpdaterSettings {
  std::string manifest_url;
  std::string pubkey;  // Base64 text of the minisign public key file
  std::string running_version;
  std::vector<std::string> platform_keys;
  std::string extra_ca_file;  // PEM roots trusted beside the system's; empty for none
  std::size_t manifest_limit = std::size_t{1} << 20;
  std::chrono::seconds manifest_timeout{30};
  std::size_t package_limit = std::size_t{512} << 20;
  std::chrono::seconds package_timeout{600};
};

// The manifest's configuration; the extra roots only in testing builds.
UpdaterSettings updater_settings_from_manifest();

// Bytes received so far and the announced length, when there is one.
using ProgressFn = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One GET over https only (redirects too, at most five), with an Accept
// header, a size limit and a time limit. Errors are the network library's
// texts or ours for the limits.
std::expected<HttpAnswer, std::string> https_get(const UpdaterSettings& settings, const std::string& url,
                                                 const char* accept, std::size_t limit,
                                                 std::chrono::seconds timeout, const ProgressFn& progress);

// A Content-Length header's value: the length, nothing for a value that is
// not a number, and update_too_large past `limit` (also for a number too
// long to count).
std::expected<std::optional<std::uint64_t>, std::string> announced_length(std::string_view header, std::size_t limit);

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterSettings& settings);

// Downloads the offered package and returns its bytes once its signature
// verifies with the configured key.
std::expected<std::string, std::string> download_verified_package(const UpdaterSettings& settings,
                                                                   const UpdateOffer& offer,
                                                                   const ProgressFn& progress);

// The flags of our installer for a passive update installation that waits
// for this process to end before it replaces the program.
std::vector<std::string> installer_update_flags();

struct StartedInstaller {
  pid_t pid = -1;
  std::filesystem::path path;
};

// The installer's private folder goes again unless an installer was started from it.
struct InstallerFolderGuard {
  std::filesystem::path folder;
  bool keep = false;
  ~InstallerFolderGuard() {
    std::error_code ec;
    if (!keep) std::filesystem::remove_all(folder, ec);
  }
};

// Writes `package` into a fresh folder that only this user can read and
// starts exactly that file with `flags`, in its own session, without a shell.
// Errors are the operating system's texts.
std::expected<StartedInstaller, std::string> start_installer(std::string_view package,
                                                             const std::vector<std::string>& flags);

// Removes the folders in `temp` that start_installer made for earlier
// installers (on Windows, where an installer cannot remove its own). Called at
// start-up; a folder that cannot go yet stays for the next start.
void remove_earlier_installer_folders(const std::filesystem::path& temp);

// updater_facility over the given settings; `exit_program` ends the program
// after the installer has started (request_exit in the program).
void run_updater_op(const UpdaterSettings& settings, const std::string& op, const nlohmann::json& args,
                    ReplyFn reply, std::function<void(int)> exit_program);
