/*
 * Builds the argument readers' messages: describe_value names a JSON value by its kind, echoing
 * scalars, and each reason function puts that name before the expected type, e.g. "invalid type:
 * map, expected a string".
 */
#include "shell/args.hpp"

namespace shell {

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
    case Json::value_t::string:
      // The text is cut first, then dumped as a quoted, escaped JSON string with invalid UTF-8
      // replaced, so the echo stays bounded and printable.
      return "string " + Json(echo_cut(value.get_ref<const std::string&>()))
                             .dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_value(value), expected);
}

std::string invalid_value_reason(const Json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_value(value), expected);
}

}  // namespace shell
