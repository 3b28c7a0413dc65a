#include "platform/opener.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "manifest/manifest.h"

namespace taruss {

namespace {

// RFC 3986: unreserved and reserved characters, and "%" with two hex digits.
// Nothing else (no space, quote, control character or non-ASCII byte) can
// reach the handler's command line.
bool uri_text(std::string_view url) {
  static constexpr std::string_view allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < url.size(); ++i) {
    auto c = static_cast<unsigned char>(url[i]);
    if (c == '%') {
      if (i + 2 >= url.size() || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(url[i + 2])))
        return false;
      i += 2;
    } else if (c >= 0x80 || !(std::isalnum(c) || allowed.find(static_cast<char>(c)) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool opener_allows(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(manifest::opener_schemes,
                             [&](std::string_view scheme) { return lower.starts_with(scheme); }) &&
         uri_text(url);
}

}  // namespace taruss
