// How long the user has left keyboard and mouse alone.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace taruss {

// The user's idle time in milliseconds: from the desktop's idle monitor where
// one answers on the session bus (GNOME's), else from the X server's
// screen-saver extension. Blocks for at most about a second; call it off the
// main thread.
std::expected<std::uint64_t, std::string> user_idle_ms();

}  // namespace taruss
