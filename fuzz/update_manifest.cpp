// The update manifest answer: first line the running version, the rest the body.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/update_manifest.h"

using namespace taruss;

namespace {

std::strong_ordering reverse(std::strong_ordering o) { return 0 <=> o; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view running = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  static const auto keys = update_platform_keys("linux", "x86_64", "run");
  auto result = read_update_manifest(body, running, keys);

  // The version rule is an order: a <=> b and b <=> a agree, a <=> a is equal.
  auto a = parse_semver(running);
  auto b = result && *result ? parse_semver((*result)->version) : std::nullopt;
  if (a && compare_semver(*a, *a) != 0) std::abort();
  if (a && b) {
    if (compare_semver(*a, *b) != reverse(compare_semver(*b, *a))) std::abort();
    if (compare_semver(*b, *a) != std::strong_ordering::greater) std::abort();
  }

  if (result && *result) {
    const UpdateOffer& offer = **result;
    if (!is_https_url(offer.url)) std::abort();
    // The page hands the descriptor back to install it; it must come back the same.
    auto back = update_offer_from_json(update_offer_to_json(offer));
    if (!back || back->version != offer.version || back->url != offer.url || back->signature != offer.signature ||
        back->notes != offer.notes || back->pub_date != offer.pub_date)
      std::abort();
    if (offer.pub_date && !is_rfc3339(*offer.pub_date)) std::abort();
  }
  return 0;
}
