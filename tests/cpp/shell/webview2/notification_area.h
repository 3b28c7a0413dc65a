// A stand-in notification area for tests under wine: it logs the icon calls
// (NIM_ADD, NIM_MODIFY, NIM_DELETE, ...) that reach it, in order, with what
// each call carried.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

// wine's Shell_NotifyIconW hands each call to the first "Shell_TrayWnd"
// window as WM_COPYDATA with the NIM_ code in dwData and returns that
// window's answer, so a topmost window of that class here stands in for the
// notification area (wine's own, if it has one, lies below it). One that
// answers FALSE is a desktop without a notification area.
struct StandInNotificationArea {
  // A call's NOTIFYICONDATAW as wine 8 hands it on: its own fixed layout of
  // the fields, the icon's bits after it.
  struct Carried {
    LONG hwnd;
    UINT id;
    UINT flags;
    UINT callback_message;
    WCHAR tip[128];
    DWORD state;
    DWORD state_mask;
    WCHAR info[256];
    UINT timeout_or_version;
    WCHAR info_title[64];
    DWORD info_flags;
    GUID guid;
    UINT icon_width, icon_height, icon_planes, icon_bpp;
  };
  struct Call {
    DWORD message;
    HWND hwnd;
    UINT id;
    UINT flags;
    std::wstring info;
    std::wstring info_title;
    DWORD info_flags;
  };
  static inline std::vector<DWORD> calls;
  static inline std::vector<Call> carried;
  static inline BOOL answer = TRUE;
  HWND hwnd = nullptr;

  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) {
      auto copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
      calls.push_back(static_cast<DWORD>(copy->dwData));
      if (copy->cbData >= sizeof(Carried)) {
        auto data = static_cast<const Carried*>(copy->lpData);
        carried.push_back({static_cast<DWORD>(copy->dwData), static_cast<HWND>(LongToHandle(data->hwnd)), data->id,
                           data->flags, std::wstring(data->info, wcsnlen(data->info, std::size(data->info))),
                           std::wstring(data->info_title, wcsnlen(data->info_title, std::size(data->info_title))),
                           data->info_flags});
      }
      return answer;
    }
    return DefWindowProcW(hwnd, message, wparam, lparam);
  }
  StandInNotificationArea() {
    WNDCLASSEXW cls{};
    cls.cbSize = sizeof cls;
    cls.lpfnWndProc = procedure;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"Shell_TrayWnd";
    RegisterClassExW(&cls);
    hwnd = CreateWindowExW(WS_EX_TOPMOST, cls.lpszClassName, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, cls.hInstance, nullptr);
    // The process's first window starts wine's desktop, whose notification
    // area then tells every window "TaskbarCreated": over before the tray's
    // window exists, so that it hears only the test's own.
    for (int i = 0; i < 20; ++i) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
      Sleep(50);
    }
    // Above wine's own area, which may have come up meanwhile.
    SetWindowPos(hwnd, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    calls.clear();
    carried.clear();
  }
  ~StandInNotificationArea() { DestroyWindow(hwnd); }
};

// ctest runs the cases in parallel processes, and Shell_NotifyIconW goes to
// whichever process's stand-in is first: a case that talks to a notification
// area holds the area's name for its run.
class NotificationAreaLock {
 public:
  NotificationAreaLock() : lock_(CreateMutexW(nullptr, FALSE, L"TarussTestNotificationArea")) {
    WaitForSingleObject(lock_, INFINITE);
  }
  NotificationAreaLock(const NotificationAreaLock&) = delete;
  NotificationAreaLock& operator=(const NotificationAreaLock&) = delete;
  ~NotificationAreaLock() {
    ReleaseMutex(lock_);
    CloseHandle(lock_);
  }

 private:
  HANDLE lock_;
};
