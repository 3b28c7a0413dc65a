#include "platform/errors.h"

#include <windows.h>

#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

// One message from `module`'s table (the system's when null); empty when it has none.
std::string message_of(HMODULE module, DWORD err) {
  DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                (module ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  wchar_t* buffer = nullptr;
  DWORD n = FormatMessageW(flags, module, err, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (n == 0 || !buffer) return {};
  std::wstring_view text(buffer, n);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.remove_suffix(1);
  std::string out = narrow(text);
  LocalFree(buffer);
  return out;
}

}  // namespace

// FormatMessageW, not the ANSI text of the standard library: a Hungarian
// Windows' messages are not ASCII.
std::string os_error_text(int err) {
  DWORD code = static_cast<DWORD>(err);
  if (auto text = message_of(nullptr, code); !text.empty()) return text;
  // The HTTP errors (12000-12999) are not in the system's table: WinHTTP's
  // own has them, and WinINet's, which shares their codes (and is where
  // wine keeps them), as a data file of the system folder.
  if (code >= 12000 && code <= 12999) {
    static HMODULE wininet =
        LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    for (HMODULE module : {GetModuleHandleW(L"winhttp.dll"), wininet})
      if (module)
        if (auto text = message_of(module, code); !text.empty()) return text;
  }
  return std::system_category().message(err);
}

// Call it straight after the failure, since another Win32 call may overwrite the thread's error
// code.
std::string last_error_text() { return os_error_text(static_cast<int>(GetLastError())); }

}  // namespace taruss
