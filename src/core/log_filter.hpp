// Which events are written: a global level plus levels for particular targets.
// Directives are "level" (global) or "target=level"; a target matches itself and
// every target below it in "::" segments, and the longest match wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace korvane::log {

std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // Comma-separated directives; a directive that cannot be parsed is skipped.
  static Filter parse(std::string_view directives);

  void set_global(Level level) { global_ = level; }
  void set_target(std::string target, Level level);

  Level global() const noexcept { return global_; }
  Level level_for(std::string_view target) const noexcept;
  // The most verbose level any event could pass at.
  Level most_verbose() const noexcept;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  Level global_ = Level::Off;
  std::vector<Directive> targets_;
};

// Environment variable holding the filter directives.
inline constexpr const char* kFilterEnv = "KORVANE_LOG";
// Environment variable that turns logging on at import.
inline constexpr const char* kInitEnv = "KORVANE_INIT_TRACING";

// Installs the filter and the standard-output writer once per process; a second
// installation does nothing and returns false.
bool install(Filter filter);

// Import-time set-up: when KORVANE_INIT_TRACING is set (and valid UTF-8), the
// directives of KORVANE_LOG plus a forced global INFO. Failures are silent.
void init_from_environment();

}  // namespace korvane::log
