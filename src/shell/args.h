// Strict decoding of a call's arguments by key, with the shell's argument
// error: it names the key and the command, so the page sees what it got wrong.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace taruss {

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem);

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view command, const char* key);
std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                                   const char* key);
// A whole number (a JSON integer, or a number with no fraction).
std::expected<long long, std::string> integer_arg(const nlohmann::json& args, std::string_view command,
                                                  const char* key);
// Any JSON value, present under `key`.
std::expected<nlohmann::json, std::string> value_arg(const nlohmann::json& args, std::string_view command,
                                                     const char* key);

}  // namespace taruss
