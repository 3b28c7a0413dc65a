#include "platform/autostart.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/paths.h"

namespace taruss {

namespace {

namespace fs = std::filesystem;

// Marks the entry as written by this program, so that an entry the user or
// another program left under the same name is not taken for ours.
constexpr const char* marker_key = "X-Taruss-Autostart";
constexpr const char* group = "Desktop Entry";

struct KeyFileUnref {
  void operator()(GKeyFile* k) const { g_key_file_unref(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

std::expected<fs::path, std::string> entry_path() {
  const char* v = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (v && *v == '/') {
    base = v;
  } else {
    auto home = home_dir();
    if (!home) return std::unexpected(home.error());
    base = *home / ".config";
  }
  return base / "autostart" / (std::string(manifest::app_id) + ".desktop");
}

// One Exec argument, quoted as desktop entries want it: inside double quotes
// `"`, `` ` ``, `$` and `\` take a backslash, and `%` is doubled. The key
// file writer then escapes the backslashes once more as a string value.
std::string quote_exec_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

std::expected<std::string, std::string> installed_executable() {
  char buf[PATH_MAX];
  if (!realpath("/proc/self/exe", buf)) return std::unexpected(os_error_text(errno));
  return std::string(buf);
}

// Writes beside the target and renames, so a crash leaves the old entry or the new one.
std::expected<void, std::string> write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(os_error_text(ec));
  std::string tmp = path.string() + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return std::unexpected(os_error_text(errno));
  int err = 0;
  for (std::size_t done = 0; done < text.size() && !err;) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<std::size_t>(n);
  }
  if (!err && fsync(fd) != 0) err = errno;
  ::close(fd);
  if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
  if (err) {
    unlink(tmp.c_str());
    return std::unexpected(os_error_text(err));
  }
  return {};
}

// Our entry, or nothing when it is missing, unreadable or someone else's.
KeyFile load_our_entry(const fs::path& path) {
  KeyFile file(g_key_file_new());
  if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  if (!g_key_file_get_boolean(file.get(), group, marker_key, nullptr)) return nullptr;
  return file;
}

}  // namespace

std::expected<bool, std::string> autostart_is_enabled() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  KeyFile file = load_our_entry(*path);
  return file && !g_key_file_get_boolean(file.get(), group, "Hidden", nullptr);
}

std::expected<void, std::string> autostart_enable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto exe = installed_executable();
  if (!exe) return std::unexpected(exe.error());
  KeyFile file(g_key_file_new());
  g_key_file_set_string(file.get(), group, "Type", "Application");
  g_key_file_set_string(file.get(), group, "Name", std::string(manifest::product_name).c_str());
  g_key_file_set_string(file.get(), group, "Exec", quote_exec_arg(*exe).c_str());
  g_key_file_set_string(file.get(), group, "Icon", std::string(manifest::app_id).c_str());
  g_key_file_set_boolean(file.get(), group, "Terminal", FALSE);
  g_key_file_set_boolean(file.get(), group, "X-GNOME-Autostart-enabled", TRUE);
  g_key_file_set_boolean(file.get(), group, marker_key, TRUE);
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> text(g_key_file_to_data(file.get(), &length, nullptr), g_free);
  return write_atomically(*path, std::string(text.get(), length));
}

std::expected<void, std::string> autostart_disable() {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // An entry that is not ours is left alone; it does not count as on either.
  if (!load_our_entry(*path)) return {};
  if (unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error_text(errno));
  return {};
}

}  // namespace taruss
