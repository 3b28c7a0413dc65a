// The shell's runtime on Win32: the thread's message loop, functions handed
// to the main thread through a message-only window, the exit clean-up.
#include <windows.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "shell/backend.h"
#include "shell/runtime.h"
#include "shell/webview2/glue.h"

namespace taruss {

namespace {

constexpr UINT run_posted_message = WM_APP + 1;
constexpr UINT quit_message = WM_APP + 2;

HWND main_thread_window = nullptr;
std::atomic<bool> exit_requested{false};
std::atomic<int> exit_status{0};
std::function<void()> cleanup;

void exit_cleanup() {
  if (auto fn = std::exchange(cleanup, nullptr)) fn();
}

LRESULT CALLBACK posted_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == run_posted_message) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lparam);
    (*fn)();
    delete fn;
    return 0;
  }
  if (message == quit_message) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace

void runtime_prepare(std::vector<std::string>, std::function<void()> exit_cleanup_fn) {
  cleanup = std::move(exit_cleanup_fn);
  WNDCLASSEXW cls{};
  cls.cbSize = sizeof(WNDCLASSEXW);
  cls.lpfnWndProc = posted_procedure;
  cls.hInstance = GetModuleHandleW(nullptr);
  cls.lpszClassName = L"TarussIdomeroMainThread";
  RegisterClassExW(&cls);
  main_thread_window = CreateWindowExW(0, cls.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                       cls.hInstance, nullptr);
}

void run_on_main(std::function<void()> fn) {
  // A posted message runs at the loop's next turn, also when the caller is
  // the main thread itself, so replies keep their order.
  auto* posted = new std::function<void()>(std::move(fn));
  if (!PostMessageW(main_thread_window, run_posted_message, 0, reinterpret_cast<LPARAM>(posted))) delete posted;
}

int runtime_run() {
  MSG msg;
  if (!exit_requested) {
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
  exit_cleanup();
  return exit_status;
}

void request_exit(int status) {
  if (exit_requested.exchange(true)) return;
  exit_status = status;
  PostMessageW(main_thread_window, quit_message, 0, 0);
}

void runtime_window_gone() { request_exit(0); }

void restart_process() {
  exit_cleanup();
  // The same command line, so the same arguments; the executable by its
  // path now, which after an update is the new version.
  std::wstring command_line = GetCommandLineW();
  STARTUPINFOW startup{};
  startup.cb = sizeof(STARTUPINFOW);
  PROCESS_INFORMATION process{};
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH ||
      !CreateProcessW(path, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    report_startup_failure(os_error_text(static_cast<int>(GetLastError())));
    ExitProcess(101);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ExitProcess(0);
}

void report_startup_failure(std::string_view reason) {
  // A windowed program has no console for the user to read: the text goes
  // to the standard error stream for whoever started it, and to a message
  // box, as a sentence of its own, for the user.
  std::string line = "hiba történt a Taruss időmérő indításakor: " + std::string(reason) + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  std::string box = "A Taruss Időmérő nem indult el: " + std::string(reason);
  MessageBoxW(nullptr, widen(box).c_str(), L"Taruss Időmérő", MB_OK | MB_ICONERROR);
}

}  // namespace taruss
