#include "shell/webview2/tray_win32.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <string>
#include <utility>

#include "manifest/manifest.h"
#include "platform/windows/wide.h"
#include "shell/runtime.h"
#include "shell/tray.h"
#include "shell/tray_text.h"

namespace {

constexpr wchar_t tray_class[] = L"TarussIdomeroTray";
constexpr UINT_PTR clock_timer = 1;

struct Tray {
  HWND hwnd = nullptr;
  bool shown = false;
  bool running = false;
  std::string company;
  ULONGLONG started_ms = 0;  // tick count at which the clock stood at zero
  HICON running_icon = nullptr;
  UINT taskbar_created = 0;
};
Tray tray;

std::string running_line() {
  long long seconds = static_cast<long long>((GetTickCount64() - tray.started_ms) / 1000);
  return tray_running_line(tray.company, seconds);
}

// A red dot, as the recording sign; the system has no stock icon for it.
HICON make_running_icon() {
  int w = GetSystemMetrics(SM_CXSMICON), h = GetSystemMetrics(SM_CYSMICON);
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP color = CreateCompatibleBitmap(screen, w, h);
  HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
  auto draw = [&](HBITMAP target, COLORREF background, COLORREF dot) {
    HGDIOBJ old_bitmap = SelectObject(dc, target);
    RECT all{0, 0, w, h};
    HBRUSH back = CreateSolidBrush(background);
    FillRect(dc, &all, back);
    DeleteObject(back);
    HBRUSH brush = CreateSolidBrush(dot);
    HGDIOBJ old_brush = SelectObject(dc, brush);
    HGDIOBJ old_pen = SelectObject(dc, GetStockObject(NULL_PEN));
    Ellipse(dc, w / 8, h / 8, w - w / 8 + 1, h - h / 8 + 1);
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(brush);
    SelectObject(dc, old_bitmap);
  };
  draw(color, RGB(0, 0, 0), RGB(215, 35, 35));
  draw(mask, RGB(255, 255, 255), RGB(0, 0, 0));  // black is the opaque part
  ICONINFO info{TRUE, 0, 0, mask, color};
  HICON icon = CreateIconIndirect(&info);
  DeleteObject(mask);
  DeleteObject(color);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  return icon;
}

NOTIFYICONDATAW icon_data() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.hwnd;
  data.uID = tray_icon_id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = tray_callback_message;
  if (tray.running && !tray.running_icon) tray.running_icon = make_running_icon();
  data.hIcon = tray.running && tray.running_icon ? tray.running_icon : LoadIconW(nullptr, IDI_APPLICATION);
  std::wstring tip = widen(std::string(manifest::product_name) + "\n" + (tray.running ? running_line() : tray_idle_title));
  tip.resize(std::min(tip.size(), std::size(data.szTip) - 1));
  tip.copy(data.szTip, tip.size());
  return data;
}

void add_icon() {
  NOTIFYICONDATAW data = icon_data();
  // No notification area (no shell, or not yet): nothing shown; its
  // "TaskbarCreated" notice brings the icon up later.
  tray.shown = Shell_NotifyIconW(NIM_ADD, &data);
  if (!tray.shown) return;
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void remove_icon() {
  if (!std::exchange(tray.shown, false)) return;
  NOTIFYICONDATAW data = icon_data();
  Shell_NotifyIconW(NIM_DELETE, &data);
}

void apply_state() {
  if (!tray.hwnd) return;
  if (tray.shown) {
    NOTIFYICONDATAW data = icon_data();
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) add_icon();
  } else {
    add_icon();
  }
  if (tray.running)
    SetTimer(tray.hwnd, clock_timer, 1000, nullptr);
  else
    KillTimer(tray.hwnd, clock_timer);
}

void show_menu(int x, int y) {
  HMENU menu = tray_build_menu();
  // The menu closes when the user clicks elsewhere only if its owner is in
  // the foreground; the empty message afterwards lets a second click work.
  SetForegroundWindow(tray.hwnd);
  UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  TrackPopupMenuEx(menu, align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, x, y, tray.hwnd, nullptr);
  PostMessageW(tray.hwnd, WM_NULL, 0, 0);
  DestroyMenu(menu);
}

BOOL CALLBACK close_window(HWND hwnd, LPARAM) {
  // The program's windows, not the helper windows of the thread.
  if (hwnd != tray.hwnd && !GetParent(hwnd) && (GetWindowLongPtrW(hwnd, GWL_STYLE) & WS_CAPTION) == WS_CAPTION)
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
  return TRUE;
}

LRESULT CALLBACK tray_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case tray_callback_message:
      switch (LOWORD(lparam)) {
        case WM_CONTEXTMENU:
        case NIN_SELECT:
        case NIN_KEYSELECT:
          show_menu(GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam));
          break;
      }
      return 0;
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case tray_command_stop:
          emit_event("tray.stop", nullptr);
          break;
        case tray_command_open:
          emit_event("tray.open", nullptr);
          break;
        case tray_command_quit:
          // The same road as the window's close button: the page unloads and
          // sends its close-down notice, then the program ends.
          EnumThreadWindows(GetCurrentThreadId(), close_window, 0);
          break;
      }
      return 0;
    case WM_TIMER:
      if (wparam == clock_timer && tray.shown) {
        NOTIFYICONDATAW data = icon_data();
        Shell_NotifyIconW(NIM_MODIFY, &data);
      }
      return 0;
    case WM_DESTROY:
      remove_icon();
      return 0;
    case WM_NCDESTROY:
      tray.hwnd = nullptr;
      break;
  }
  // Explorer started again: its new notification area has no icons yet.
  if (tray.taskbar_created && message == tray.taskbar_created) {
    add_icon();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

HWND tray_window() { return tray.hwnd; }

void tray_remove() {
  // Its WM_DESTROY takes the icon down.
  if (tray.hwnd) DestroyWindow(tray.hwnd);
}

bool tray_icon_shown() { return tray.shown; }

HMENU tray_build_menu() {
  HMENU menu = CreatePopupMenu();
  if (tray.running) {
    // "&" would mark a mnemonic in a menu text; a company's own is doubled.
    std::wstring line;
    for (wchar_t c : widen(running_line())) line += c == L'&' ? std::wstring(L"&&") : std::wstring(1, c);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, tray_command_clock, line.c_str());
    AppendMenuW(menu, MF_STRING, tray_command_stop, widen(tray_stop_label).c_str());
  }
  AppendMenuW(menu, MF_STRING, tray_command_open, widen(tray_open_label).c_str());
  AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
  AppendMenuW(menu, MF_STRING, tray_command_quit, widen(tray_quit_label).c_str());
  return menu;
}

void tray_install() {
  if (tray.hwnd) return;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = tray_procedure;
  cls.hInstance = instance;
  cls.lpszClassName = tray_class;
  RegisterClassExW(&cls);
  tray.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A top-level window, never shown: a message-only one would not hear the
  // "TaskbarCreated" broadcast nor could it own the menu in the foreground.
  tray.hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, tray_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, instance, nullptr);
  apply_state();
}

void tray_show(bool running, const std::string& company, long long elapsed_seconds) {
  tray.running = running;
  tray.company = company;
  tray.started_ms = GetTickCount64() - static_cast<ULONGLONG>(elapsed_seconds > 0 ? elapsed_seconds : 0) * 1000;
  apply_state();
}
