#include "platform/idle.h"

#include <windows.h>

#include "platform/windows/handle.h"

namespace taruss {

std::expected<std::uint64_t, std::string> user_idle_ms() {
  LASTINPUTINFO info{sizeof(LASTINPUTINFO), 0};
  if (!GetLastInputInfo(&info)) return std::unexpected(last_error_text());
  // Both are the 32-bit tick count: unsigned subtraction stays right across its wrap every 49.7 days.
  return static_cast<std::uint64_t>(static_cast<DWORD>(GetTickCount() - info.dwTime));
}

}  // namespace taruss
