#pragma once

#include <string>
#include <system_error>

namespace taruss {

// The operating system's own message for an error code (errno here, a Win32
// error code or HRESULT on Windows), with no words of ours.
std::string os_error_text(int err);
inline std::string os_error_text(const std::error_code& ec) { return ec.message(); }

}  // namespace taruss
