// What the default device name is made of.
#pragma once

#include <optional>
#include <string>

// The environment variable's value as UTF-8; nullopt when it is not set or
// is not valid text.
std::optional<std::string> env_text(const char* name);
// The name when neither COMPUTERNAME nor HOSTNAME gives one.
std::string fallback_device_name();
