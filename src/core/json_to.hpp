// Conversion of a JSON value to a C++ value that refuses a number its target
// cannot hold, where a plain conversion would wrap, truncate or be undefined.
#pragma once

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace korvane {

template <class T>
Result<T> json_to(const nlohmann::json& value);

namespace detail {

template <class T>
struct JsonShape {
  static constexpr bool vector = false;
  static constexpr bool string_map = false;
  static constexpr bool optional = false;
};
template <class U, class A>
struct JsonShape<std::vector<U, A>> {
  using Item = U;
  static constexpr bool vector = true;
  static constexpr bool string_map = false;
  static constexpr bool optional = false;
};
template <class U, class C, class A>
struct JsonShape<std::map<std::string, U, C, A>> {
  using Item = U;
  static constexpr bool vector = false;
  static constexpr bool string_map = true;
  static constexpr bool optional = false;
};
template <class U>
struct JsonShape<std::optional<U>> {
  using Item = U;
  static constexpr bool vector = false;
  static constexpr bool string_map = false;
  static constexpr bool optional = true;
};

inline KorvaneError json_out_of_range(const nlohmann::json& value) {
  return RuntimeError::serialization_error(fmt::format("number out of range for its target: {}", value.dump()));
}

// A whole number held as a double, if it fits T.
template <class T>
std::optional<T> integer_from_double(double d) {
  // 2^digits is exact as a double, unlike the largest value of T.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double lowest = std::is_signed_v<T> ? -limit : 0.0;
  if (!(d >= lowest && d < limit) || std::trunc(d) != d) return std::nullopt;
  return static_cast<T>(d);
}

template <class T>
Result<T> json_to_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (!std::in_range<T>(v)) return json_out_of_range(value);
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (!std::in_range<T>(v)) return json_out_of_range(value);
    return static_cast<T>(v);
  }
  if (value.is_number_float()) {
    const auto v = integer_from_double<T>(value.get<double>());
    if (!v) return json_out_of_range(value);
    return *v;
  }
  return value.get<T>();  // throws the reader's type error
}

}  // namespace detail

// The value as T. Numbers are checked against integer and float targets,
// including inside vectors, maps keyed by text and optionals; other types
// convert as the JSON library converts them. Failures are SerializationErrors.
template <class T>
Result<T> json_to(const nlohmann::json& value) {
  using Shape = detail::JsonShape<T>;
  try {
    if constexpr (std::is_same_v<T, bool>) {
      return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
      return detail::json_to_integer<T>(value);
    } else if constexpr (std::is_floating_point_v<T>) {
      const double v = value.get<double>();
      if (std::isfinite(v) && std::fabs(v) > static_cast<double>(std::numeric_limits<T>::max())) {
        return detail::json_out_of_range(value);
      }
      return static_cast<T>(v);
    } else if constexpr (Shape::vector) {
      if (!value.is_array()) return value.get<T>();  // throws the reader's type error
      T out;
      out.reserve(value.size());
      for (const auto& item : value) {
        auto converted = json_to<typename Shape::Item>(item);
        if (!converted) return std::move(converted).error();
        out.push_back(std::move(converted).value());
      }
      return out;
    } else if constexpr (Shape::string_map) {
      if (!value.is_object()) return value.get<T>();  // throws the reader's type error
      T out;
      for (const auto& [key, item] : value.items()) {
        auto converted = json_to<typename Shape::Item>(item);
        if (!converted) return std::move(converted).error();
        out.emplace(key, std::move(converted).value());
      }
      return out;
    } else if constexpr (Shape::optional) {
      if (value.is_null()) return T();
      auto converted = json_to<typename Shape::Item>(value);
      if (!converted) return std::move(converted).error();
      return T(std::move(converted).value());
    } else {
      return value.get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    return RuntimeError::serialization_error(e.what());
  }
}

}  // namespace korvane
