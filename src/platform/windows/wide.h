// UTF-8 (the program's text) to and from UTF-16 (Win32's wide calls), in one place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace taruss {

// Invalid input becomes U+FFFD in both directions.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The UTF-8 form, or nullopt when `utf16` is not text (an unpaired surrogate).
std::optional<std::string> narrow_strict(std::wstring_view utf16);

// A path from UTF-8 text. std::filesystem::path reads narrow text in the ANSI
// code page here, so UTF-8 never goes into it directly.
inline std::filesystem::path utf8_path(std::string_view utf8) { return std::filesystem::path(widen(utf8)); }

// The variable's value; nullopt when it is not set.
std::optional<std::wstring> env_wide(const wchar_t* name);

}  // namespace taruss
