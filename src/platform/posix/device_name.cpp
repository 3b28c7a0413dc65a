#include "platform/device_name.h"

#include <cstdlib>

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);  // the caller checks that it is UTF-8
}

std::string fallback_device_name() { return "Linux kliens"; }
