// Start at log-on: a value under the user's Run key naming the installed
// executable, with no arguments.
#include "platform/autostart.h"

#include <windows.h>

#include <cwctype>

#include "manifest/manifest.h"
#include "platform/errors.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

std::wstring value_name() { return widen(manifest::product_name); }

std::expected<std::wstring, std::string> installed_executable() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(last_error_text());
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The value's text as Windows starts it: the path in quotes.
std::wstring command_for(const std::wstring& exe) { return L"\"" + exe + L"\""; }

bool same_text_ignoring_case(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// The value's text; nullopt when it is missing or not text.
std::expected<std::optional<std::wstring>, std::string> read_value() {
  auto name = value_name();
  DWORD type = 0, size = 0;
  LSTATUS rc = RegGetValueW(HKEY_CURRENT_USER, run_key, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return std::optional<std::wstring>();
  if (rc != ERROR_SUCCESS) return std::unexpected(os_error_text(static_cast<int>(rc)));
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::optional<std::wstring>();
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  rc = RegGetValueW(HKEY_CURRENT_USER, run_key, name.c_str(), RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                    nullptr, text.data(), &size);
  if (rc != ERROR_SUCCESS) return std::unexpected(os_error_text(static_cast<int>(rc)));
  text.resize(wcsnlen(text.c_str(), text.size()));
  return std::optional<std::wstring>(text);
}

// Ours: the value starts exactly this executable (the user may have put
// another program under the same name).
std::expected<bool, std::string> value_is_ours() {
  auto value = read_value();
  if (!value) return std::unexpected(value.error());
  if (!*value) return false;
  auto exe = installed_executable();
  if (!exe) return std::unexpected(exe.error());
  return same_text_ignoring_case(**value, command_for(*exe));
}

}  // namespace

std::expected<bool, std::string> autostart_is_enabled() { return value_is_ours(); }

std::expected<void, std::string> autostart_enable() {
  auto exe = installed_executable();
  if (!exe) return std::unexpected(exe.error());
  auto text = command_for(*exe);
  HKEY key = nullptr;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, run_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(os_error_text(static_cast<int>(rc)));
  rc = RegSetValueExW(key, value_name().c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::unexpected(os_error_text(static_cast<int>(rc)));
  return {};
}

std::expected<void, std::string> autostart_disable() {
  // A value that is not ours is left alone; it does not count as on either.
  auto ours = value_is_ours();
  if (!ours) return std::unexpected(ours.error());
  if (!*ours) return {};
  LSTATUS rc = RegDeleteKeyValueW(HKEY_CURRENT_USER, run_key, value_name().c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(os_error_text(static_cast<int>(rc)));
  return {};
}

}  // namespace taruss
