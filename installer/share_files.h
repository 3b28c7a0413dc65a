// The files the installer puts under the user's data folder (the launcher
// entry, the AppStream metainfo, the icons), embedded by the build.
#pragma once

#include <span>
#include <string_view>

namespace taruss {

struct ShareFile {
  std::string_view path;  // relative to the data folder, e.g. "icons/hicolor/16x16/apps/….png"
  std::string_view data;
};
std::span<const ShareFile> share_files();

}  // namespace taruss
