// The update facility's steps, each usable on its own: the check, the
// verified download and the start of the installer. updater_facility binds
// them to the manifest's configuration and to the shell's runtime. The
// network and the installer's start are each backend's (https_get,
// start_installer: shell/backend.h).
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

namespace taruss {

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

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterSettings& settings);

// Downloads the offered package and returns its bytes once its signature
// verifies with the configured key.
std::expected<std::string, std::string> download_verified_package(const UpdaterSettings& settings,
                                                                   const UpdateOffer& offer,
                                                                   const ProgressFn& progress);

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

// updater_facility over the given settings; `exit_program` ends the program
// after the installer has started (request_exit in the program).
void run_updater_op(const UpdaterSettings& settings, const std::string& op, const nlohmann::json& args,
                    ReplyFn reply, std::function<void(int)> exit_program);

}  // namespace taruss
