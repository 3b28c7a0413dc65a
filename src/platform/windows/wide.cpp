#include "platform/windows/wide.h"

#include <windows.h>

#include <climits>

namespace taruss {

std::wstring widen(std::string_view utf8) {
  // The call takes an int length and rejects zero, so empty or oversized input yields an empty
  // string here.
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty() || utf16.size() > INT_MAX) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> narrow_strict(std::wstring_view utf16) {
  // Zero from the measuring call means invalid text. Empty input would also give zero, so it skips
  // the check.
  if (!utf16.empty() && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, utf16.data(),
                                            static_cast<int>(utf16.size()), nullptr, 0, nullptr, nullptr) == 0)
    return std::nullopt;
  return narrow(utf16);
}

std::optional<std::wstring> env_wide(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    // A zero result means either unset or empty; clearing the error first keeps a stale code from
    // deciding which.
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    // A 255-character value fits with its NUL; 256 characters return 257, and the loop retries at
    // that size.
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating NUL when the buffer was short
  }
}

}  // namespace taruss
