// The link opener: hands an address to the desktop's default handler.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace taruss {

// Whether `url` uses one of the schemes the opener may hand on.
bool opener_allows(std::string_view url);
// Opens `url` with the desktop's default handler; any other scheme than the
// allowed ones is refused and nothing is started.
std::expected<void, std::string> open_url(std::string_view url);

}  // namespace taruss
