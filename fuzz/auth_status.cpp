// The assistant's `claude auth status` output, as the readiness check reads it.
#include <cstdint>
#include <string_view>

#include "agent/parts.h"

using namespace taruss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)signed_in_from_status(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
