// The Win32 side of the tray entry: a hidden window of the main thread owns
// the notification-area icon and takes its messages and its menu's commands.
#pragma once

#include <windows.h>

namespace taruss {

// The menu's command identifiers, as WM_COMMAND carries them.
enum TrayCommand : UINT { tray_command_clock = 1, tray_command_stop, tray_command_open, tray_command_quit };
// The icon's callback message to the tray window.
inline constexpr UINT tray_callback_message = WM_APP + 10;
// The icon's identifier beside the tray window.
inline constexpr UINT tray_icon_id = 1;

// The tray window once tray_install made it, else null.
HWND tray_window();
// Takes the icon down and the tray window with it; part of the exit
// clean-up. The icon goes with the program: one that ends without removing it
// (the program ends without static destructors) leaves a dead icon in the
// notification area until the pointer passes over it. Main thread only.
void tray_remove();
// Whether the notification area holds the icon now.
bool tray_icon_shown();
// The popup menu for the current state; the caller destroys it.
HMENU tray_build_menu();

}  // namespace taruss
