#pragma once
// Reading command arguments with the reader's own messages: "invalid type: integer
// `5`, expected a string", "invalid value: integer `-1`, expected u32". The JSON
// library's internal texts never reach the page, and a value repeated in a message is
// cut to `kEchoLimit` characters.
#include <concepts>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "shell/json.hpp"
#include "shell/utf8.hpp"

namespace shell {

// What a message calls a value: "null", "boolean `true`", "integer `5`", "floating
// point `1.5`", "string \"text\"" (cut), "sequence", "map".
std::string describe_value(const Json& value);
std::string invalid_type_reason(const Json& value, std::string_view expected);
std::string invalid_value_reason(const Json& value, std::string_view expected);

// Reads one argument value as T; the error is the reason for the "invalid args" text.
template <class T>
struct ArgReader {
  // Types with their own from_json (records, enumerations): their messages are kept,
  // bounded; the JSON library's own are replaced.
  static std::expected<T, std::string> read(const Json& value) {
    try {
      return value.template get<T>();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(invalid_value_reason(value, "a value of the argument's type"));
    } catch (const std::exception& e) {
      return std::unexpected(echo_cut(e.what(), 4 * kEchoLimit));
    }
  }
};

template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& value) { return value; }
};

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type_reason(value, "a string"));
    return value.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type_reason(value, "a boolean"));
    return value.get<bool>();
  }
};

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct ArgReader<T> {
  static std::expected<T, std::string> read(const Json& value) {
    const std::string name = fmt::format("{}{}", std::is_signed_v<T> ? 'i' : 'u', sizeof(T) * 8);
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
      return std::unexpected(invalid_value_reason(value, name));
    }
    if (value.is_number_integer()) {
      const auto n = value.get<std::int64_t>();
      if (std::cmp_greater_equal(n, std::numeric_limits<T>::min()) && std::cmp_less_equal(n, std::numeric_limits<T>::max()))
        return static_cast<T>(n);
      return std::unexpected(invalid_value_reason(value, name));
    }
    return std::unexpected(invalid_type_reason(value, name));
  }
};

template <std::floating_point T>
struct ArgReader<T> {
  static std::expected<T, std::string> read(const Json& value) {
    if (!value.is_number()) return std::unexpected(invalid_type_reason(value, sizeof(T) == 4 ? "f32" : "f64"));
    return value.get<T>();
  }
};

template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type_reason(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      auto read = ArgReader<T>::read(item);
      if (!read) return std::unexpected(std::move(read.error()));
      out.push_back(std::move(*read));
    }
    return out;
  }
};

}  // namespace shell
