#include "shell/args.h"

#include <climits>
#include <cmath>

namespace taruss {

std::string argument_error(std::string_view command, std::string_view key, std::string_view problem) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " +
         std::string(problem);
}

std::expected<nlohmann::json, std::string> value_arg(const nlohmann::json& args, std::string_view command,
                                                     const char* key) {
  // Arguments that are not an object are treated as lacking the key. A key holding null is found,
  // and is then refused by the typed readers.
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end()) return std::unexpected(argument_error(command, key, std::string("missing required key ") + key));
  return *it;
}

std::expected<bool, std::string> bool_arg(const nlohmann::json& args, std::string_view command, const char* key) {
  auto value = value_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_boolean())
    return std::unexpected(argument_error(command, key, std::string("invalid type: ") + value->type_name() + ", expected a boolean"));
  return value->get<bool>();
}

std::expected<std::string, std::string> string_arg(const nlohmann::json& args, std::string_view command,
                                                   const char* key) {
  auto value = value_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  if (!value->is_string())
    return std::unexpected(argument_error(command, key, std::string("invalid type: ") + value->type_name() + ", expected a string"));
  return value->get<std::string>();
}

std::expected<long long, std::string> integer_arg(const nlohmann::json& args, std::string_view command,
                                                  const char* key) {
  auto value = value_arg(args, command, key);
  if (!value) return std::unexpected(value.error());
  // Unsigned is tested first because is_number_integer is true for it as well. A value above
  // LLONG_MAX, such as 9223372036854775808, falls through to the error instead of wrapping
  // negative.
  if (value->is_number_unsigned()) {
    if (value->get<unsigned long long>() <= static_cast<unsigned long long>(LLONG_MAX)) return value->get<long long>();
  } else if (value->is_number_integer()) {
    return value->get<long long>();
  } else if (value->is_number_float()) {
    // The page's numbers are doubles; a whole one within the exact range counts.
    double d = value->get<double>();
    // The bound lies just under 2^53 (9007199254740992), below which doubles hold whole numbers
    // exactly. So 3.0 gives 3, while 3.5 and 1e16 are refused; NaN fails the comparisons too.
    if (d >= -9.0e15 && d <= 9.0e15 && d == std::trunc(d)) return static_cast<long long>(d);
  }
  return std::unexpected(argument_error(command, key, std::string("invalid type: ") + value->type_name() +
                                                          ", expected a whole number"));
}

}  // namespace taruss
