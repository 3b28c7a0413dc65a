#include "platform/opener.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/errors.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide.h"

namespace taruss {

std::expected<void, std::string> open_url(std::string_view url) {
  if (!opener_allows(url)) return std::unexpected(std::string("the link opener does not open this address"));
  auto wide = widen(url);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are errors; the most common ones are Win32 codes too.
  if (rc <= 32) return std::unexpected(last_error_text());
  return {};
}

}  // namespace taruss
