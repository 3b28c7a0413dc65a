#include "platform/device_name.h"

#include <windows.h>

#include "platform/windows/wide.h"

std::optional<std::string> env_text(const char* name) {
  auto value = env_wide(widen(name).c_str());
  if (!value) return std::nullopt;
  // An unpaired surrogate is not text.
  if (!value->empty() && WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, value->data(),
                                             static_cast<int>(value->size()), nullptr, 0, nullptr, nullptr) == 0)
    return std::nullopt;
  return narrow(*value);
}

// COMPUTERNAME is the machine's name on Windows; nothing else to ask.
std::optional<std::string> machine_name() { return std::nullopt; }

std::string fallback_device_name() { return "Windows kliens"; }
