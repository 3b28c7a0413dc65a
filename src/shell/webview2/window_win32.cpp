#include "shell/backend.h"
#include "shell/webview2/window_win32.h"

#include <algorithm>
#include <string>

#include "shell/webview2/glue.h"
#include "shell/webview2/resources.h"
#include "shell/window.h"

namespace taruss {

namespace {

// One window, the only one the program has. Sizes are kept in logical
// pixels and turned into physical ones at the window's current DPI, so that
// a move to a monitor of another scale keeps the same logical size. The
// user cannot resize it (no sizing border); the minimum inner size is a
// floor that every size is raised to.
struct ShellWindow {
  std::string label;
  HWND hwnd = nullptr;
  int min_w = 0, min_h = 0;
  int w = 0, h = 0;
  WindowProcedure procedure = nullptr;
};
ShellWindow window;

constexpr wchar_t window_class[] = L"TarussIdomeroWindow";

ShellWindow* find(std::string_view label) { return window.hwnd && window.label == label ? &window : nullptr; }

UINT dpi_of(HWND hwnd) {
  UINT dpi = GetDpiForWindow(hwnd);
  return dpi ? dpi : USER_DEFAULT_SCREEN_DPI;
}

void apply_size(ShellWindow& win) {
  win.w = std::max(win.w, win.min_w);
  win.h = std::max(win.h, win.min_h);
  OuterSize outer = outer_size(win.w, win.h, dpi_of(win.hwnd), static_cast<DWORD>(GetWindowLongPtrW(win.hwnd, GWL_EXSTYLE)));
  SetWindowPos(win.hwnd, nullptr, 0, 0, outer.width, outer.height, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void center(ShellWindow& win) {
  HMONITOR monitor = MonitorFromWindow(win.hwnd, MONITOR_DEFAULTTONEAREST);
  MONITORINFO info{};
  info.cbSize = sizeof(MONITORINFO);
  if (!GetMonitorInfoW(monitor, &info)) return;
  RECT frame{};
  GetWindowRect(win.hwnd, &frame);
  const RECT& area = info.rcWork;
  int x = area.left + std::max(0L, (area.right - area.left - (frame.right - frame.left)) / 2);
  int y = area.top + std::max(0L, (area.bottom - area.top - (frame.bottom - frame.top)) / 2);
  SetWindowPos(win.hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  LRESULT result = 0;
  if (window.procedure && window.procedure(hwnd, message, wparam, lparam, &result)) return result;
  switch (message) {
    case WM_DPICHANGED: {
      // The suggested rectangle keeps the window where the user moved it; the
      // size is ours, the same logical size at the new scale.
      const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
      OuterSize outer = outer_size(window.w, window.h, HIWORD(wparam), static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
      SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, outer.width, outer.height, SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_NCDESTROY:
      window.hwnd = nullptr;
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

OuterSize outer_size(int width, int height, UINT dpi, DWORD ex_style) {
  RECT rect{0, 0, MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
            MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  AdjustWindowRectExForDpi(&rect, window_style, FALSE, ex_style, dpi);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

HWND create_window(const manifest::WindowEntry& entry, WindowProcedure procedure) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(WNDCLASSEXW);
  cls.lpfnWndProc = window_procedure;
  cls.hInstance = instance;
  cls.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  cls.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(TARUSS_ICON_IDLE));
  // The class owns its brush for the life of the process.
  cls.hbrBackground = CreateSolidBrush(window_background);
  cls.lpszClassName = window_class;
  RegisterClassExW(&cls);
  // WS_EX_APPWINDOW: shown in the taskbar although it is a topmost window.
  DWORD ex_style = WS_EX_APPWINDOW | (entry.always_on_top ? WS_EX_TOPMOST : 0);
  window = ShellWindow{.label = std::string(entry.label), .min_w = entry.min_width, .min_h = entry.min_height,
                       .w = entry.width, .h = entry.height, .procedure = procedure};
  HWND hwnd = CreateWindowExW(ex_style, window_class, widen(entry.title).c_str(), window_style, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return nullptr;
  window.hwnd = hwnd;
  // Sized once it exists: only then is the DPI of its monitor known.
  apply_size(window);
  center(window);
  return hwnd;
}

void destroy_windows() {
  if (window.hwnd) DestroyWindow(window.hwnd);
}

const WindowOps& shell_window_ops() {
  static const WindowOps ops{
      .exists = [](std::string_view label) { return find(label) != nullptr; },
      .unminimize =
          [](std::string_view label) {
            return with_window(find, label, [](ShellWindow& w) {
              if (IsIconic(w.hwnd)) ShowWindow(w.hwnd, SW_RESTORE);
            });
          },
      .show = [](std::string_view label) { return with_window(find, label, [](ShellWindow& w) { ShowWindow(w.hwnd, SW_SHOW); }); },
      .center = [](std::string_view label) { return with_window(find, label, center); },
      .set_always_on_top =
          [](std::string_view label, bool on) {
            return with_window(find, label, [on](ShellWindow& w) {
              SetWindowPos(w.hwnd, on ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
            });
          },
      .focus =
          [](std::string_view label) {
            return with_window(find, label, [](ShellWindow& w) {
              SetForegroundWindow(w.hwnd);
              SetFocus(w.hwnd);
            });
          },
      .set_min_size =
          [](std::string_view label, int width, int height) {
            return with_window(find, label, [=](ShellWindow& w) {
              w.min_w = width;
              w.min_h = height;
              if (w.w < width || w.h < height) apply_size(w);
            });
          },
      .set_size =
          [](std::string_view label, int width, int height) {
            return with_window(find, label, [=](ShellWindow& w) {
              w.w = width;
              w.h = height;
              apply_size(w);
            });
          },
  };
  return ops;
}

}  // namespace taruss
