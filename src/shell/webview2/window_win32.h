// The shell's own side of its Win32 window: creation from the manifest entry
// and the sizes in physical pixels for a monitor's DPI.
#pragma once

#include <windows.h>

#include "manifest/manifest.h"

namespace taruss {

inline constexpr DWORD window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
// The page's own background (#eef1f7), so that the window is not black
// before the page has painted.
inline constexpr COLORREF window_background = RGB(0xee, 0xf1, 0xf7);

struct OuterSize {
  int width = 0, height = 0;
};
// The outer size of a window of `window_style` whose client area is
// width × height logical pixels, at `dpi` (96 is 100 %).
OuterSize outer_size(int width, int height, UINT dpi, DWORD ex_style);

// Creates the window of `entry` (not yet shown): titled, sized at the DPI of
// the monitor it appears on, pinned on top as the entry says, centred, and
// registered under the entry's label. `procedure` gets every message first;
// what it leaves (returns false for) gets the window's own handling.
using WindowProcedure = bool (*)(HWND, UINT, WPARAM, LPARAM, LRESULT*);
HWND create_window(const manifest::WindowEntry& entry, WindowProcedure procedure);
// Destroys every registered window; part of the exit clean-up.
void destroy_windows();

}  // namespace taruss
