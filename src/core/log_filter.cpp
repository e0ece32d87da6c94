/*
 * Parses comma-separated directive text into a Filter and answers which level a target needs. A
 * Filter holds a global level and a list of target levels with no target repeated. level_for picks
 * the longest directive that covers the target, or the global level if none does. most_verbose is
 * the minimum over all of them, which enabled caches for its quick check.
 */
#include "core/log_filter.hpp"

#include <algorithm>
#include <cctype>

namespace korvane::log {
namespace {

// The byte goes through unsigned char because isspace is undefined for negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Only letters, digits, '_', ':' and '-' are allowed; any other byte makes the whole directive be
// skipped.
bool is_valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// True when `target` is `prefix` or lies below it in "::" segments.
bool covers(std::string_view prefix, std::string_view target) {
  // Matching is by whole segments: "a::b" covers "a::b" and "a::b::c", but not "a::bc".
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // Case is ignored, and "WARNING" is accepted as Warn.
  for (char c : text) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  if (lower == "off") return Level::Off;
  return std::nullopt;
}

Filter Filter::parse(std::string_view directives) {
  Filter filter;
  std::size_t start = 0;
  // With empty text the loop runs once on an empty directive and stops. Empty pieces such as the
  // one in ",," are skipped below.
  while (start <= directives.size()) {
    const auto comma = directives.find(',', start);
    const auto end = comma == std::string_view::npos ? directives.size() : comma;
    const auto directive = trim(directives.substr(start, end - start));
    if (!directive.empty()) {
      const auto eq = directive.find('=');
      if (eq == std::string_view::npos) {
        // A bare word is tried as a level first, so a target named "info" can only be set as
        // "info=level".
        if (auto level = parse_level(directive)) {
          // A later global directive overrides an earlier one.
          filter.global_ = *level;
        } else if (is_valid_target(directive)) {
          filter.set_target(std::string(directive), Level::Trace);  // a bare target enables all of it
        }
      } else {
        const auto target = trim(directive.substr(0, eq));
        const auto level = parse_level(trim(directive.substr(eq + 1)));
        // A bad level or a bad target drops the whole directive, so "net=verbose" is ignored.
        if (level && is_valid_target(target)) filter.set_target(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return filter;
}

// An existing target has its level replaced, which keeps targets unique and lets the later
// directive win.
void Filter::set_target(std::string target, Level level) {
  for (auto& d : targets_) {
    if (d.target == target) {
      d.level = level;
      return;
    }
  }
  targets_.push_back({std::move(target), level});
}

Level Filter::level_for(std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : targets_) {
    // Only the longest covering target counts. With "a=warn,a::b=debug", target "a::b::c" gets
    // Debug. Two covering targets of equal length would be the same string, so ties cannot occur.
    if (covers(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
  }
  return best != nullptr ? best->level : global_;
}

// Trace is 0, so the minimum is the most verbose level. Global Off with "net=debug" gives Debug.
Level Filter::most_verbose() const noexcept {
  Level level = global_;
  for (const auto& d : targets_) level = std::min(level, d.level);
  return level;
}

}  // namespace korvane::log
