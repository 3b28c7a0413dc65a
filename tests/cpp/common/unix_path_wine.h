// Under wine, a test program starts Unix programs by their Unix paths; this
// gives the Unix path of a Windows one.
#pragma once

#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

// Wine's own export: the Unix path of a Windows one.
inline std::string unix_path(const std::filesystem::path& p) {
  using Fn = char*(CDECL*)(LPCWSTR);
  static auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!fn) throw std::runtime_error("not running under wine");
  char* got = fn(p.wstring().c_str());
  if (!got) throw std::runtime_error("no Unix path for " + p.string());
  std::string out(got);
  HeapFree(GetProcessHeap(), 0, got);
  return out;
}
