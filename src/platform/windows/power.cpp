#include "platform/power.h"

#include <windows.h>

#include <utility>

namespace taruss {

namespace {

constexpr const wchar_t* window_class = L"TarussPowerWatch";

std::function<void()>* watcher = nullptr;

LRESULT CALLBACK on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // A resume the user started arrives as PBT_APMRESUMEAUTOMATIC too, always.
  if (message == WM_POWERBROADCAST && wparam == PBT_APMRESUMEAUTOMATIC && watcher) (*watcher)();
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

void watch_resume(std::function<void()> on_resume) {
  if (watcher) return;
  // A message-only window of the calling (main) thread: its messages come
  // through that thread's loop. Such a window hears no broadcasts, so it
  // asks for the power notices by name.
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = on_message;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = window_class;
  if (!RegisterClassExW(&wc)) return;
  HWND window = CreateWindowExW(0, window_class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (!window) return;
  if (!RegisterSuspendResumeNotification(window, DEVICE_NOTIFY_WINDOW_HANDLE)) {
    DestroyWindow(window);
    return;
  }
  // Both live as long as the process.
  watcher = new std::function<void()>(std::move(on_resume));
}

}  // namespace taruss
