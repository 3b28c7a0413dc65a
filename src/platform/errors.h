#pragma once

#include <string>
#include <system_error>

// The operating system's own message for an error code, with no words of ours.
inline std::string os_error_text(int err) { return std::system_category().message(err); }
inline std::string os_error_text(const std::error_code& ec) { return ec.message(); }
