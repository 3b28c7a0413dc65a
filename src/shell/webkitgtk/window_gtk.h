// The shell's own side of its windows: creation from the manifest entry.
#pragma once

#include <gtk/gtk.h>

#include "manifest/manifest.h"

namespace taruss {

// Creates the window of `entry` around `content`, sized, pinned and centred as
// the entry says, and registers it under the entry's label. Not yet shown.
GtkWindow* create_window(const manifest::WindowEntry& entry, GtkWidget* content);
// Destroys every registered window; part of the exit clean-up.
void destroy_windows();

}  // namespace taruss
