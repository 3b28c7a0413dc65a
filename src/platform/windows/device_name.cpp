#include "platform/device_name.h"

#include "platform/windows/wide.h"

namespace taruss {

std::optional<std::string> env_text(const char* name) {
  auto value = env_wide(widen(name).c_str());
  if (!value) return std::nullopt;
  return narrow_strict(*value);  // an unpaired surrogate is not text
}

// COMPUTERNAME is the machine's name on Windows; nothing else to ask.
std::optional<std::string> machine_name() { return std::nullopt; }

std::string fallback_device_name() { return "Windows kliens"; }

}  // namespace taruss
