// The user's settings in one small JSON file (settings.json).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taruss {

struct DesktopSettings {
  std::string api_base_url;
  std::optional<std::string> token;  // plain text here; protected only in the file
  std::optional<std::string> device_uuid;
  std::string device_name;
  bool always_on_top = true;
  bool autostart = true;
  bool agent_enabled = false;
  bool operator==(const DesktopSettings&) const = default;
};

// Computed afresh each time (environment-dependent device name).
DesktopSettings default_settings();
// The settings file's path; creates the configuration folder.
std::expected<std::filesystem::path, std::string> settings_path();

std::expected<DesktopSettings, std::string> load_settings();
// The file's text as load_settings reads it; the token stays in its stored form.
std::expected<DesktopSettings, std::string> read_settings_text(std::string_view text);
std::expected<void, std::string> save_settings(const DesktopSettings& settings);
std::expected<void, std::string> clear_settings();

// The record as the page sees it (plain token), keys in declaration order.
nlohmann::ordered_json settings_to_json(const DesktopSettings& settings);
// Decodes a record from the page with the file's leniency (missing keys take
// defaults, unknown keys are skipped, null only for token and device_uuid).
std::expected<DesktopSettings, std::string> settings_from_json(const nlohmann::json& value);

}  // namespace taruss
