// The program's own icons: the hicolor theme rendered at build time, in
// share/icons beside the executable's folder (build/share beside build/src,
// /usr/share beside /usr/bin, ~/.local/share beside ~/.local/bin).
#pragma once

#include <string>

namespace taruss {

// Names of the icons in that theme.
std::string idle_icon_name();
std::string running_icon_name();
// The theme folder, or "" when the executable has none beside it (the icons
// are then looked up in the desktop's own theme folders only).
const std::string& own_icon_theme_dir();
// Makes GTK find the icons and gives every window the program's icon.
void use_own_icons();

}  // namespace taruss
