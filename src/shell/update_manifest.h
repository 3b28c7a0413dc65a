// The update manifest that the service serves, and the version and date rules
// it is read by. Plain functions over text so that they can be exercised with
// any input.
#pragma once

#include <compare>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace taruss {

// What a check offers; also the descriptor the page hands back to install.
struct UpdateOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;  // Base64 text of the package's .minisig file
};

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; build metadata is dropped
};

// A semantic version, "1.2.3", "1.2.3-rc.1+build.5"; strict: no "v", no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);
// Semantic-version precedence: build metadata does not count, a pre-release
// is lower than its release.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);
// An RFC 3339 date-time, "2024-05-01T12:30:00Z", "2024-05-01T12:30:00.5+02:00".
bool is_rfc3339(std::string_view text);
// True for an "https://" address with a host.
bool is_https_url(std::string_view url);

// The platform entries looked for, in order: "<os>-<arch>-<kind>", "<os>-<arch>".
std::vector<std::string> update_platform_keys(std::string_view os, std::string_view arch,
                                              std::string_view installer_kind);

// Reads a manifest answer body. Nothing (nullopt) when the offered version is
// not newer than `running_version`; an error text when the answer is not a
// manifest of the expected shape, has no entry for these platform keys, or
// offers a package that is not on https.
std::expected<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view body,
                                                                            std::string_view running_version,
                                                                            std::span<const std::string> platform_keys);

nlohmann::json update_offer_to_json(const UpdateOffer& offer);
// The page's copy of a descriptor back; its address must still be https.
std::expected<UpdateOffer, std::string> update_offer_from_json(const nlohmann::json& json);

}  // namespace taruss
