// The fixed configuration the host is built with. Knows nothing above it.
#pragma once

#include <span>
#include <string_view>

#include "manifest/config.h"

namespace taruss {

namespace manifest {

inline constexpr std::string_view product_name = "Taruss Időmérő";
inline constexpr std::string_view version = TARUSS_CFG_VERSION;
inline constexpr std::string_view app_id = TARUSS_CFG_APP_ID;
inline constexpr std::string_view author = "Taruss";
inline constexpr std::string_view description = "Taruss desktop időmérő kliens";
inline constexpr std::string_view default_api_base_url = TARUSS_CFG_API_BASE_URL;
inline constexpr bool testing_build = TARUSS_TESTING;

// The page's own origin. WebKitGTK: a URI scheme of ours, registered secure
// and CORS-enabled. WebView2: plain http on a host name of ours that the
// view's resource filter answers, so that nothing leaves the machine.
inline constexpr std::string_view page_scheme = TARUSS_CFG_PAGE_SCHEME;
inline constexpr std::string_view page_origin = TARUSS_CFG_PAGE_SCHEME "://" TARUSS_CFG_PAGE_HOST;
inline constexpr std::string_view page_entry = TARUSS_CFG_PAGE_SCHEME "://" TARUSS_CFG_PAGE_HOST "/index.html";

struct WindowEntry {
  std::string_view label;
  std::string_view title;
  std::string_view content;  // path of the embedded document
  int width, height;         // initial inner size, logical pixels
  int min_width, min_height;
  bool resizable;
  bool always_on_top;
  bool visible;
  bool focus;
  bool decorations;
};

inline constexpr WindowEntry main_window{
    .label = "main",
    .title = product_name,
    .content = "/index.html",
    .width = 410,
    .height = 640,
    .min_width = 250,
    .min_height = 130,
    .resizable = false,
    .always_on_top = true,
    .visible = true,
    .focus = true,
    .decorations = true,
};

struct UpdateConfig {
  std::string_view manifest_url;
  std::string_view pubkey;          // Base64 text of the minisign public key file
  std::string_view installer_kind;  // "run" (Linux) or "nsis" (Windows)
  std::string_view os;              // "linux" or "windows"
  std::string_view arch;            // "x86_64"
  std::string_view test_ca_file;    // honoured only in testing builds
};

// Defined in update.cpp, its own object file: the Debian package's program
// links a copy compiled with TARUSS_PACKAGE_MANAGED, whose update check is
// off (no manifest address), and the archive's copy then stays out.
extern const UpdateConfig update;

// The one grant: what the page in the window `main`, showing the program's own
// origin, may call. Program commands go to the dispatcher; facility operations
// are the shell's own.
inline constexpr std::string_view granted_commands[] = {
    "load_settings", "save_settings", "clear_settings", "set_compact_mode",
    "set_always_on_top", "show_main_window", "restart_app", "needs_install",
    "agent_check", "agent_fix", "agent_run", "agent_cancel",
    "set_tray_state", "get_idle_time", "show_notification", "withdraw_notification",
};
inline constexpr std::string_view granted_facility_ops[] = {
    "autostart.is_enabled", "autostart.enable", "autostart.disable",
    "updater.check", "updater.download", "updater.install", "updater.download_and_install",
    "opener.open_url",
};
// Schemes the link opener hands to the desktop's default handler.
inline constexpr std::string_view opener_schemes[] = {"mailto:", "tel:", "http://", "https://"};

bool command_granted(std::string_view name);
bool facility_op_granted(std::string_view name);

// Embedded page files, looked up by absolute path ("/index.html").
struct EmbeddedFile {
  std::string_view path;
  std::string_view media_type;
  std::string_view data;
};
std::span<const EmbeddedFile> embedded_files();
const EmbeddedFile* find_embedded(std::string_view path);
// The bridge's relay script (src/shell/relay.js), embedded as the page is.
std::string_view relay_script();
// SHA-256 of the page script in content-security-policy source form.
std::string_view script_hash();

}  // namespace manifest

}  // namespace taruss
