#include "platform/opener.h"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "manifest/manifest.h"

bool opener_allows(std::string_view url) {
  // A control character could split the address in the handler's command line.
  if (std::ranges::any_of(url, [](unsigned char c) { return c < 0x20 || c == 0x7f; })) return false;
  std::string lower(url.substr(0, 8));
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::ranges::any_of(manifest::opener_schemes,
                             [&](std::string_view scheme) { return lower.starts_with(scheme); }) &&
         g_uri_is_valid(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
}

std::expected<void, std::string> open_url(std::string_view url) {
  if (!opener_allows(url)) return std::unexpected(std::string("the link opener does not open this address"));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  return {};
}
