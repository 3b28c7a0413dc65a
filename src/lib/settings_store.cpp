#include "lib/settings_store.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <system_error>

#include "manifest/manifest.h"
#include "platform/data_protection.h"
#include "platform/device_name.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace taruss {

namespace {

using nlohmann::json;

constexpr const char* file_name = "settings.json";
// A settings file is a few hundred bytes; anything far larger is not one, and
// reading it whole could exhaust memory.
constexpr std::size_t max_file_size = 1 << 20;

// Decodes the UTF-8 sequence at text[i] and advances i; nullopt when the bytes
// are not well-formed UTF-8 (overlong forms, surrogates and values past
// U+10FFFF included).
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) {
    ++i;
    return b;
  }
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || text.size() - i < len) return std::nullopt;
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!next_code_point(text, i)) return false;
  return true;
}

// Characters with Unicode's White_Space property.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Valid UTF-8 holding nothing but white space (or nothing at all).
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!white_space(*next_code_point(text, i))) return false;
  return true;
}

std::string default_device_name() {
  // A COMPUTERNAME that is set and valid is taken even when it is blank.
  auto name = env_text("COMPUTERNAME");
  if (!name || !valid_utf8(*name)) name = env_text("HOSTNAME");
  // Neither is exported on Linux as a rule: the machine's own name then.
  if (!name || !valid_utf8(*name)) name = machine_name();
  if (name && valid_utf8(*name) && !blank(*name)) return *name;
  return fallback_device_name();
}

// The record as JSON with the keys in declaration order.
template <class J>
J record_json(const DesktopSettings& s) {
  auto optional = [](const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); };
  J out = J::object();
  out["api_base_url"] = s.api_base_url;
  out["token"] = optional(s.token);
  out["device_uuid"] = optional(s.device_uuid);
  out["device_name"] = s.device_name;
  out["always_on_top"] = s.always_on_top;
  out["autostart"] = s.autostart;
  out["agent_enabled"] = s.agent_enabled;
  return out;
}

// Sets the field named `key` from `value`. Unknown keys are skipped. Returns
// what is wrong with the value, if anything; never the value itself, which
// may be a credential.
std::optional<std::string> apply_field(DesktopSettings& s, const std::string& key, const json& value) {
  auto wrong = [&](const char* expected) {
    return "invalid type for \"" + key + "\": " + value.type_name() + ", expected " + expected;
  };
  auto text = [&](std::string& field) -> std::optional<std::string> {
    if (!value.is_string()) return wrong("a string");
    field = value.get<std::string>();
    return std::nullopt;
  };
  auto optional_text = [&](std::optional<std::string>& field) -> std::optional<std::string> {
    if (value.is_null()) field.reset();
    else if (value.is_string()) field = value.get<std::string>();
    else return wrong("a string or null");
    return std::nullopt;
  };
  auto truth = [&](bool& field) -> std::optional<std::string> {
    if (!value.is_boolean()) return wrong("a boolean");
    field = value.get<bool>();
    return std::nullopt;
  };
  if (key == "api_base_url") return text(s.api_base_url);
  if (key == "token") return optional_text(s.token);
  if (key == "device_uuid") return optional_text(s.device_uuid);
  if (key == "device_name") return text(s.device_name);
  if (key == "always_on_top") return truth(s.always_on_top);
  if (key == "autostart") return truth(s.autostart);
  if (key == "agent_enabled") return truth(s.agent_enabled);
  return std::nullopt;
}

bool known_key(std::string_view key) {
  for (std::string_view k : {"api_base_url", "token", "device_uuid", "device_name", "always_on_top", "autostart",
                             "agent_enabled"})
    if (key == k) return true;
  return false;
}

// An input iterator that remembers the last byte the JSON reader took, so
// that our own errors can name a line and column as the reader's own do.
struct TrackingIterator {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at;
  const char** last;

  reference operator*() const {
    *last = at;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++at;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at == other.at; }
};

// Reads the file's one object event by event: the DOM would keep only the
// last of two equal keys, and nested values of unknown keys need no storage.
struct FileReader {
  std::string_view text;
  const char* last = nullptr;
  DesktopSettings settings = default_settings();
  std::string error;
  std::size_t depth = 0;  // 1 inside the top-level object
  std::string current_key;
  std::set<std::string> seen;

  bool fail(const std::string& problem) {
    std::size_t taken = last ? static_cast<std::size_t>(last - text.data()) + 1 : 0;
    std::string_view read = text.substr(0, taken);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    std::size_t line_start = read.rfind('\n');
    std::size_t column = line_start == std::string_view::npos ? taken : taken - line_start - 1;
    error = problem + " at line " + std::to_string(line) + ", column " + std::to_string(column);
    return false;
  }
  bool value(const json& v) {
    if (depth == 0) return fail(std::string("invalid type: ") + v.type_name() + ", expected an object");
    if (depth == 1) {
      if (auto problem = apply_field(settings, current_key, v)) return fail(*problem);
    }
    return true;
  }
  bool open(const json& placeholder) {
    if (depth == 0 && !placeholder.is_object()) return value(placeholder);
    if (depth == 1 && !value(placeholder)) return false;
    ++depth;
    return true;
  }

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(json::number_integer_t v) { return value(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value(v); }
  bool number_float(json::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(v); }
  bool binary(json::binary_t& v) { return value(json::binary(v)); }
  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(std::string& k) {
    if (depth == 1) {
      // Only the record's own key names are ours to repeat; any other is file content.
      if (!seen.insert(k).second)
        return fail(known_key(k) ? "duplicate key \"" + k + "\"" : std::string("duplicate key"));
      current_key = k;
    }
    return true;
  }
  // The reader's text names the problem and where, but also quotes the text
  // it read last, which in a cut-off file can be the start of a plain token.
  bool parse_error(std::size_t, const std::string& last_read, const nlohmann::detail::exception& e) {
    std::string text = e.what();
    for (const std::string& quoted : {"; last read: '" + last_read + "'", " parsing '" + last_read + "'"})
      if (auto at = text.find(quoted); at != std::string::npos) text.erase(at, quoted.size());
    if (dynamic_cast<const json::parse_error*>(&e)) error = text;  // it has its own line and column
    else fail(text);
    return false;
  }
};

std::expected<DesktopSettings, std::string> parse_file(std::string_view text) {
  FileReader reader;
  reader.text = text;
  TrackingIterator first{text.data(), &reader.last}, end{text.data() + text.size(), &reader.last};
  if (!json::sax_parse(first, end, &reader)) return std::unexpected(reader.error);
  return reader.settings;
}

// What saves that were killed half-way left behind: their temporaries hold a
// token, or key material that opens one.
void remove_stale_files(const std::filesystem::path& path) {
  remove_stale_temporaries(path);
  remove_stale_protection_files();
}

}  // namespace

DesktopSettings default_settings() {
  DesktopSettings s;
  s.api_base_url = std::string(manifest::default_api_base_url);
  s.device_name = default_device_name();
  return s;
}

std::expected<std::filesystem::path, std::string> settings_path() {
  auto dir = config_dir();
  if (!dir) return std::unexpected(dir.error());
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return std::unexpected(os_error_text(ec));
  return *dir / file_name;
}

std::expected<DesktopSettings, std::string> read_settings_text(std::string_view text) {
  if (!valid_utf8(text)) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence).message());
  return parse_file(text);
}

std::expected<DesktopSettings, std::string> load_settings() {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  remove_stale_files(*path);
  if (!file_exists(*path)) return default_settings();
  auto text = read_whole_file(*path, max_file_size);
  if (!text) return std::unexpected(text.error());
  auto settings = read_settings_text(*text);
  if (settings && settings->token) settings->token = unprotect_token(*settings->token);
  return settings;
}

std::expected<void, std::string> save_settings(const DesktopSettings& settings) {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  remove_stale_files(*path);
  DesktopSettings stored = settings;
  if (stored.token) {
    auto sealed = protect_token(*stored.token);
    if (!sealed) return std::unexpected(sealed.error());
    stored.token = std::move(*sealed);
  }
  std::string text;
  try {
    text = record_json<nlohmann::ordered_json>(stored).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(e.what());  // text that is not UTF-8; the message names only a byte
  }
  return replace_file(*path, text);
}

std::expected<void, std::string> clear_settings() {
  auto path = settings_path();
  if (!path) return std::unexpected(path.error());
  remove_stale_files(*path);
  if (!file_exists(*path)) return {};
  return remove_file(*path);
}

nlohmann::ordered_json settings_to_json(const DesktopSettings& settings) {
  return record_json<nlohmann::ordered_json>(settings);
}

std::expected<DesktopSettings, std::string> settings_from_json(const json& value) {
  if (!value.is_object())
    return std::unexpected(std::string("invalid type: ") + value.type_name() + ", expected an object");
  DesktopSettings settings = default_settings();
  for (const auto& [key, field] : value.items())
    if (auto problem = apply_field(settings, key, field)) return std::unexpected(*problem);
  return settings;
}

}  // namespace taruss
