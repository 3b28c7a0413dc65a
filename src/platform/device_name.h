// What the default device name is made of.
#pragma once

#include <optional>
#include <string>

namespace taruss {

// The environment variable's value as UTF-8; nullopt when it is not set or
// is not valid text.
std::optional<std::string> env_text(const char* name);
// The machine's own name where the system keeps one apart from the
// environment (Linux's host name); nullopt elsewhere or when it cannot be read.
std::optional<std::string> machine_name();
// The name when none of those gives one.
std::string fallback_device_name();

}  // namespace taruss
