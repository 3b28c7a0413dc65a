// The assistant's `claude mcp list` output, as the run and the readiness
// check read it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/parts.h"

using namespace taruss;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view output(reinterpret_cast<const char*>(data), size);
  for (std::string_view label : {std::string_view("claude.ai "), std::string_view()}) {
    auto prefixes = mcp_prefixes_from_list(output, "https://127.0.0.1:8787/app/agent_api/mcp", label);
    // Each prefix becomes part of a tool pattern on the assistant's command line.
    for (const auto& prefix : prefixes) {
      if (!prefix.starts_with("mcp__")) std::abort();
      for (char c : std::string_view(prefix).substr(5))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
          std::abort();
    }
  }
  return 0;
}
