// Result<T>: a value or a KorvaneError. Errors are values throughout the core.
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

#include "core/error.hpp"

namespace korvane {

// Holds the value at variant index 0 and the error at index 1; each constructor picks the index by
// argument type, wrapping a RuntimeError or ActorError in a KorvaneError.
template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(KorvaneError error) : v_(std::in_place_index<1>, std::move(error)) {}
  Result(RuntimeError error) : v_(std::in_place_index<1>, KorvaneError(std::move(error))) {}
  Result(ActorError error) : v_(std::in_place_index<1>, KorvaneError(std::move(error))) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  // std::get throws std::bad_variant_access when this holds an error, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overloads move the value or the error out of the variant, as KORVANE_TRY does
  // through std::move(result).
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Requires an error result: on a success, std::get throws std::bad_variant_access.
  const KorvaneError& error() const& { return std::get<1>(v_); }
  KorvaneError&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, KorvaneError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  // A default-constructed Result<void> is a success: error_ stays empty, and that emptiness is
  // exactly what ok() tests.
  Result() = default;
  Result(KorvaneError error) : error_(std::move(error)) {}
  Result(RuntimeError error) : error_(KorvaneError(std::move(error))) {}
  Result(ActorError error) : error_(KorvaneError(std::move(error))) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  // Requires !ok(): the optional is dereferenced without a check.
  const KorvaneError& error() const& { return *error_; }
  KorvaneError&& error() && { return std::move(*error_); }

 private:
  std::optional<KorvaneError> error_;
};

}  // namespace korvane

// Declares `var` from the value of a Result-returning expression, or returns
// its error from the enclosing function.
#define KORVANE_TRY(var, expr)                                  \
  auto var##_result_ = (expr);                                  \
  if (!var##_result_) return std::move(var##_result_).error();  \
  auto var = std::move(var##_result_).value()
