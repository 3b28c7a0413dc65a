#include "shell/webview2/tray_win32.h"

#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <string>
#include <utility>

#include "manifest/manifest.h"
#include "platform/windows/wide.h"
#include "shell/runtime.h"
#include "shell/backend.h"
#include "shell/tray_text.h"
#include "shell/webview2/resources.h"

namespace taruss {

namespace {

constexpr wchar_t tray_class[] = L"TarussIdomeroTray";
constexpr UINT_PTR clock_timer = 1;

struct Tray {
  HWND hwnd = nullptr;
  bool shown = false;
  bool running = false;
  std::string company;
  ULONGLONG started_ms = 0;  // tick count at which the clock stood at zero
  UINT taskbar_created = 0;
  std::string notice_tag;  // the notification the icon's balloon shows, if any
};
Tray tray;

std::string running_line() {
  long long seconds = static_cast<long long>((GetTickCount64() - tray.started_ms) / 1000);
  return tray_running_line(tray.company, seconds);
}

// The program's own icons (taruss-idomero.rc) at the notification area's
// size; shared, the system keeps them for the life of the process.
HICON load_icon(int id) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON,
                                       GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), LR_SHARED));
}

// `text` into one of the notice's fixed fields, cut to fit its terminator.
template <std::size_t N>
void put_text(const std::string& text, wchar_t (&field)[N]) {
  std::wstring wide = widen(text);
  wide.resize(std::min(wide.size(), N - 1));
  wide.copy(field, wide.size());
  field[wide.size()] = L'\0';
}

NOTIFYICONDATAW icon_data() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = tray.hwnd;
  data.uID = tray_icon_id;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
  data.uCallbackMessage = tray_callback_message;
  data.hIcon = load_icon(tray.running ? TARUSS_ICON_RUNNING : TARUSS_ICON_IDLE);
  put_text(std::string(manifest::product_name) + "\n" + (tray.running ? running_line() : tray_idle_title), data.szTip);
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
        // The balloon has no buttons: a click on it is the page's "default",
        // and stopping stays in the menu.
        case NIN_BALLOONUSERCLICK:
          if (!tray.notice_tag.empty())
            emit_event("notification.action", {{"tag", std::exchange(tray.notice_tag, {})}, {"action", "default"}});
          break;
        case NIN_BALLOONTIMEOUT:
          tray.notice_tag.clear();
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

namespace {

// The icon's balloon (Windows 10 and 11 show it as a toast); an empty text
// takes the shown one away.
void set_balloon(const std::string& text) {
  NOTIFYICONDATAW data = icon_data();
  data.uFlags = NIF_INFO;
  data.dwInfoFlags = NIIF_INFO | NIIF_RESPECT_QUIET_TIME;
  put_text(text, data.szInfo);
  put_text(text.empty() ? std::string() : std::string(manifest::product_name), data.szInfoTitle);
  Shell_NotifyIconW(NIM_MODIFY, &data);
}

}  // namespace

void notification_show(const std::string& tag, const std::string& text, const std::vector<NotificationAction>&) {
  // Without the icon there is nothing to show it on.
  if (!tray.hwnd || !tray.shown) return;
  tray.notice_tag = tag;
  set_balloon(text);
}

void notification_withdraw(const std::string& tag) {
  if (tray.notice_tag != tag || tag.empty()) return;
  tray.notice_tag.clear();
  if (tray.hwnd && tray.shown) set_balloon("");
}

void tray_show(bool running, const std::string& company, long long elapsed_seconds) {
  tray.running = running;
  tray.company = company;
  tray.started_ms = GetTickCount64() - static_cast<ULONGLONG>(tray_elapsed_in_range(elapsed_seconds)) * 1000;
  apply_state();
}

}  // namespace taruss
