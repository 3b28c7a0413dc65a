#include "platform/errors.h"

#include <windows.h>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

// FormatMessageW, not the ANSI text of the standard library: a Hungarian
// Windows' messages are not ASCII.
std::string os_error_text(int err) {
  // WinHTTP's errors (12000-12999) are in its own message table, not the
  // system's; the module is there once the program has used it.
  HMODULE winhttp = err >= 12000 && err <= 12999 ? GetModuleHandleW(L"winhttp.dll") : nullptr;
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0);
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(flags, winhttp, static_cast<DWORD>(err), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return std::system_category().message(err);
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = narrow(text);
  LocalFree(buffer);
  return out;
}

std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }
