#include "platform/device_name.h"

#include <unistd.h>

#include <cstdlib>

namespace taruss {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);  // the caller checks that it is UTF-8
}

std::optional<std::string> machine_name() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return std::nullopt;
  return std::string(host);
}

std::string fallback_device_name() { return "Linux kliens"; }

}  // namespace taruss
