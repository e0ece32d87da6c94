// Structured logging: events with a level, a target (the module path of their
// source, such as "korvane_actor::system::runtime"), a message and named fields
// rendered key=value. Nothing is written until a filter is installed.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace korvane::log {

enum class Level : int { Trace = 0, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);

struct Field {
  std::string_view key;
  std::string value;

  template <class T>
  Field(std::string_view k, const T& v) : key(k), value(render(v)) {}

 private:
  template <class T>
  static std::string render(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else if constexpr (requires { v.display(); }) {
      return v.display();
    } else if constexpr (requires { to_string(v); }) {
      return to_string(v);  // found by argument-dependent lookup
    } else {
      return fmt::format("{}", v);
    }
  }
};

// True when an event of this level and target would be written.
bool enabled(Level level, std::string_view target) noexcept;
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields);

}  // namespace korvane::log

#define KORVANE_LOG(level, target, message, ...)                              \
  do {                                                                        \
    if (::korvane::log::enabled(level, target))                               \
      ::korvane::log::emit(level, target, message, {__VA_ARGS__});            \
  } while (0)

#define KLOG_TRACE(target, message, ...) KORVANE_LOG(::korvane::log::Level::Trace, target, message, __VA_ARGS__)
#define KLOG_DEBUG(target, message, ...) KORVANE_LOG(::korvane::log::Level::Debug, target, message, __VA_ARGS__)
#define KLOG_INFO(target, message, ...) KORVANE_LOG(::korvane::log::Level::Info, target, message, __VA_ARGS__)
#define KLOG_WARN(target, message, ...) KORVANE_LOG(::korvane::log::Level::Warn, target, message, __VA_ARGS__)
#define KLOG_ERROR(target, message, ...) KORVANE_LOG(::korvane::log::Level::Error, target, message, __VA_ARGS__)
