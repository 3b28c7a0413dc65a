#include "shell/update_manifest.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>

namespace taruss {

namespace {

constexpr std::string_view bad_shape = "A frissítési leírás formája hibás.";
constexpr std::string_view no_entry = "A frissítési leírásban nincs csomag ehhez a rendszerhez.";
constexpr std::string_view bad_version = "A felajánlott verziószám hibás.";
constexpr std::string_view bad_date = "A frissítés megjelenési ideje hibás.";
constexpr std::string_view not_https = "A frissítés címe nem https.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// "0" is allowed but "01" is not. A number too large for the type, such as 18446744073709551616,
// makes from_chars fail and is refused instead of wrapping.
std::optional<unsigned long long> numeric_part(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Gives at least one part and keeps empty ones, so "1..2" becomes "1", "" and "2", and callers can
// refuse the gap. The parts are views into the caller's text.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// Reads exactly `n` digits at `pos` as a number.
std::optional<int> digits_at(std::string_view s, std::size_t pos, std::size_t n) {
  // Running past the end is a plain failure, so callers may ask for a field before they have
  // checked the length.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// `month` must be 1 to 12, as it indexes the table. The century rule makes 2000 a leap year and
// 1900 not.
int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

// Returns null for a missing key, but a pointer to a JSON null for a key that holds null; callers
// tell the two apart. The pointer is into `obj` and lives no longer than it.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  // The build part is cut off first because it may contain dashes itself: "1.2.3-rc-1+b-2" splits
  // into build "b-2", then pre-release "rc-1", then core "1.2.3". Searching for the dash first
  // would take "1.2.3+b-2" for a pre-release.
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    for (auto id : split(text.substr(plus + 1), '.'))
      if (!identifier_chars(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::string_view pre;
  bool has_pre = false;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    pre = text.substr(dash + 1);
    // Remembers that a dash was there, so that "1.2.3-" is refused for its empty identifier and
    // not read as a release.
    has_pre = true;
    text = text.substr(0, dash);
  }
  auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  auto major = numeric_part(core[0]), minor = numeric_part(core[1]), patch = numeric_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  SemVer v{*major, *minor, *patch, {}};
  if (has_pre) {
    for (auto id : split(pre, '.')) {
      // Only purely numeric identifiers may not start with a zero: "01" is refused, "0a" is fine.
      // They stay text, so their length has no limit.
      if (!identifier_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
      v.pre_release.emplace_back(id);
    }
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); c != 0) return c;
  // With equal numbers, the side without a pre-release is the higher one: true orders above false,
  // so 1.0.0 comes after 1.0.0-rc.1, and two plain releases are equal.
  if (a.pre_release.empty() || b.pre_release.empty())
    return a.pre_release.empty() <=> b.pre_release.empty();
  for (std::size_t i = 0; i < std::min(a.pre_release.size(), b.pre_release.size()); ++i) {
    const auto &x = a.pre_release[i], &y = b.pre_release[i];
    bool xn = all_digits(x), yn = all_digits(y);
    // Puts rc.9 before rc.10, since one digit is shorter than two; plain text order would reverse
    // them.
    if (xn && yn) {
      // Numeric identifiers compare as numbers; without leading zeros, length first.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
    } else if (xn != yn) {
      // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x <=> y; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal the longer list is higher, so rc comes before rc.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_rfc3339(std::string_view s) {
  // full-date "T" partial-time [fraction] time-offset
  auto year = digits_at(s, 0, 4), month = digits_at(s, 5, 2), day = digits_at(s, 8, 2);
  // The shortest valid form, "2024-05-01T12:30:00Z", has 20 characters. This check is what allows
  // the fixed positions up to s[19] to be read below.
  if (!year || !month || !day || s.size() < 20 || s[4] != '-' || s[7] != '-') return false;
  // The month range has to be tested before days_in_month, which uses the month as an index.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  auto hour = digits_at(s, 11, 2), minute = digits_at(s, 14, 2), second = digits_at(s, 17, 2);
  if (!hour || !minute || !second || s[13] != ':' || s[16] != ':') return false;
  if (*hour > 23 || *minute > 59 || *second > 60) return false;  // 60: a leap second
  std::size_t pos = 19;
  if (s[pos] == '.') {
    // At least one digit must follow the dot; there is no upper limit on their number.
    std::size_t start = ++pos;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
    if (pos == start) return false;
  }
  // May be empty when the fraction runs to the end of the text; the length test below then refuses
  // it, as an offset is required.
  auto offset = s.substr(pos);
  if (offset == "Z" || offset == "z") return true;
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') return false;
  auto oh = digits_at(offset, 1, 2), om = digits_at(offset, 4, 2);
  return oh && om && *oh <= 23 && *om <= 59;
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  // The scheme matches in any letter case. The cast is needed because tolower is undefined for
  // negative char values.
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  auto rest = url.substr(scheme.size());
  auto host_end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, host_end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority[0] == ':') return false;
  // Refuses spaces, control characters and DEL anywhere in the address. Without the cast, bytes
  // from 0x80 up would be negative where char is signed and would be refused too.
  return std::none_of(url.begin(), url.end(), [](char c) {
    return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
  });
}

std::vector<std::string> update_platform_keys(std::string_view os, std::string_view arch,
                                              std::string_view installer_kind) {
  std::string base = std::string(os) + "-" + std::string(arch);
  // The order is the preference, as the manifest reader takes the first complete entry: "linux",
  // "x86_64" and "deb" give "linux-x86_64-deb", then "linux-x86_64".
  return {base + "-" + std::string(installer_kind), base};
}

// The whole shape is checked before versions are compared, so a malformed manifest is an error
// even when it offers nothing newer.
std::expected<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view body,
                                                                            std::string_view running_version,
                                                                            std::span<const std::string> platform_keys) {
  auto shape_error = [] { return std::unexpected(std::string(bad_shape)); };
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return shape_error();

  UpdateOffer offer;
  const auto* version = member(doc, "version");
  // "name" stands in only when "version" is missing; a "version" that is null or a number is a
  // shape error.
  if (!version) version = member(doc, "name");
  if (!version || !version->is_string()) return shape_error();
  offer.version = version->get<std::string>();
  auto offered = parse_semver(offer.version);
  if (!offered) return std::unexpected(std::string(bad_version));

  // A null counts as absent here and for the date below; other non-text values are errors.
  if (const auto* notes = member(doc, "notes"); notes && !notes->is_null()) {
    if (!notes->is_string()) return shape_error();
    offer.notes = notes->get<std::string>();
  }
  if (const auto* date = member(doc, "pub_date"); date && !date->is_null()) {
    if (!date->is_string()) return shape_error();
    offer.pub_date = date->get<std::string>();
    if (!is_rfc3339(*offer.pub_date)) return std::unexpected(std::string(bad_date));
  }

  // Both fields are looked at as a pair; one without the other does not count.
  auto take_package = [&](const nlohmann::json& entry) -> std::expected<bool, std::string> {
    if (!entry.is_object()) return shape_error();
    const auto* url = member(entry, "url");
    const auto* sig = member(entry, "signature");
    if ((url && !url->is_string()) || (sig && !sig->is_string())) return shape_error();
    if (!url || !sig) return false;
    offer.url = url->get<std::string>();
    offer.signature = sig->get<std::string>();
    return true;
  };
  bool found = false;
  // Once "platforms" is present, an address and signature at the top level are not looked at, even
  // if no key matches.
  if (const auto* platforms = member(doc, "platforms")) {
    if (!platforms->is_object()) return shape_error();
    for (const auto& key : platform_keys) {
      const auto* entry = member(*platforms, key.c_str());
      if (!entry) continue;
      auto took = take_package(*entry);
      if (!took) return std::unexpected(took.error());
      // An assignment on purpose: a complete entry ends the search, while one with only an address
      // lets the more general key have its turn.
      if ((found = *took)) break;
    }
  } else {
    auto took = take_package(doc);
    if (!took) return std::unexpected(took.error());
    found = *took;
  }
  if (!found) return std::unexpected(std::string(no_entry));

  auto running = parse_semver(running_version);
  if (!running) return std::unexpected(std::string("A program verziószáma hibás."));
  // An equal version is no offer either, and versions that differ only in build metadata count as
  // equal.
  if (compare_semver(*offered, *running) != std::strong_ordering::greater) return std::nullopt;
  // Tested after the comparison, so the address matters only for a version that would be offered.
  if (!is_https_url(offer.url)) return std::unexpected(std::string(not_https));
  return offer;
}

// Missing notes and date are written as null rather than left out; update_offer_from_json reads
// null as missing, so an offer survives the round trip.
nlohmann::json update_offer_to_json(const UpdateOffer& offer) {
  return {
      {"version", offer.version},
      {"notes", offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json(nullptr)},
      {"pub_date", offer.pub_date ? nlohmann::json(*offer.pub_date) : nlohmann::json(nullptr)},
      {"url", offer.url},
      {"signature", offer.signature},
  };
}

std::expected<UpdateOffer, std::string> update_offer_from_json(const nlohmann::json& json) {
  // Gives null for a missing key, a value that is not text, or a `json` that is no object, so all
  // of these end in the same "incomplete" error for the required fields. Notes or a date of the
  // wrong type are simply dropped.
  auto text = [&](const char* key) -> const std::string* {
    const auto* v = json.is_object() ? member(json, key) : nullptr;
    return v && v->is_string() ? v->get_ptr<const std::string*>() : nullptr;
  };
  const auto *version = text("version"), *url = text("url"), *sig = text("signature");
  if (!version || !url || !sig) return std::unexpected(std::string("A frissítés leírása hiányos."));
  if (!is_https_url(*url)) return std::unexpected(std::string(not_https));
  UpdateOffer offer{*version, std::nullopt, std::nullopt, *url, *sig};
  if (const auto* notes = text("notes")) offer.notes = *notes;
  if (const auto* date = text("pub_date")) offer.pub_date = *date;
  return offer;
}

}  // namespace taruss
