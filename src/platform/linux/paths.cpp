#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "manifest/manifest.h"
#include "platform/errors.h"

namespace taruss {

namespace {

// XDG base directories: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::expected<std::filesystem::path, std::string> xdg_dir(const char* var, const char* fallback) {
  if (const char* v = std::getenv(var); v && *v == '/') return std::filesystem::path(v);
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

std::expected<std::filesystem::path, std::string> home_dir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  errno = 0;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected(os_error_text(errno ? errno : ENOENT));
}

std::expected<std::filesystem::path, std::string> config_dir() {
  auto base = xdg_dir("XDG_CONFIG_HOME", ".config");
  if (!base) return base;
  return *base / std::string(manifest::app_id);
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
  auto base = xdg_dir("XDG_DATA_HOME", ".local/share");
  if (!base) return base;
  return *base / std::string(manifest::app_id);
}

}  // namespace taruss
