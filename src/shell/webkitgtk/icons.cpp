#include "shell/webkitgtk/icons.h"

#include <gtk/gtk.h>

#include <filesystem>

#include "manifest/manifest.h"

namespace taruss {

std::string idle_icon_name() { return std::string(manifest::app_id); }
std::string running_icon_name() { return std::string(manifest::app_id) + "-running"; }

const std::string& own_icon_theme_dir() {
  static const std::string dir = [] {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) return std::string();
    fs::path themes = exe.parent_path().parent_path() / "share" / "icons";
    return fs::is_regular_file(themes / "hicolor" / "16x16" / "apps" / (idle_icon_name() + ".png"), ec)
               ? themes.string()
               : std::string();
  }();
  return dir;
}

void use_own_icons() {
  if (const std::string& dir = own_icon_theme_dir(); !dir.empty())
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), dir.c_str());
  gtk_window_set_default_icon_name(idle_icon_name().c_str());
}

}  // namespace taruss
