#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

std::expected<std::filesystem::path, std::string> known_folder(REFKNOWNFOLDERID id) {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &folder);
  if (FAILED(hr)) {
    // The shell leaves this buffer to the caller even on failure, and CoTaskMemFree accepts null.
    CoTaskMemFree(folder);
    return std::unexpected(os_error_text(static_cast<int>(hr)));
  }
  std::filesystem::path path(folder);
  CoTaskMemFree(folder);
  return path;
}

std::expected<std::filesystem::path, std::string> app_folder(REFKNOWNFOLDERID id) {
  auto base = known_folder(id);
  if (!base) return base;
  return *base / utf8_path(manifest::app_id);
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  // An unset or empty USERPROFILE falls through to the known folder.
  if (auto profile = env_wide(L"USERPROFILE"); profile && !profile->empty()) return std::filesystem::path(*profile);
  return known_folder(FOLDERID_Profile);
}

std::expected<std::filesystem::path, std::string> config_dir() { return app_folder(FOLDERID_RoamingAppData); }

std::expected<std::filesystem::path, std::string> local_data_dir() { return app_folder(FOLDERID_LocalAppData); }

}  // namespace taruss
