// Start at log-on for the current user: the installed executable, started
// with no arguments when the user logs on.
#pragma once

#include <expected>
#include <string>

namespace taruss {

// On when our log-on entry exists, is ours and is not hidden.
std::expected<bool, std::string> autostart_is_enabled();
std::expected<void, std::string> autostart_enable();
std::expected<void, std::string> autostart_disable();

}  // namespace taruss
