/*
 * Formats log events and writes them through one spdlog logger to standard output. install sets up
 * the logger, the filter and a cached most verbose level, once per process. enabled checks the
 * cached level first and then the filter's level for the target. emit builds the line "LEVEL
 * target: message key=value ..." and hands it to the logger. Before install nothing is written,
 * because enabled sees no filter and emit sees no logger.
 */
#include "core/log.hpp"

#include <atomic>
#include <cstdlib>
#include <memory>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "core/log_filter.hpp"
#include "core/text.hpp"

namespace korvane::log {
namespace {

// Starts at Off, so every level below Off is turned away here until install stores the filter's
// figure.
std::atomic<int> g_most_verbose{static_cast<int>(Level::Off)};
std::atomic<const Filter*> g_filter{nullptr};
std::atomic<spdlog::logger*> g_logger{nullptr};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Trace: return spdlog::level::trace;
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Off: return spdlog::level::off;
  }
  return spdlog::level::off;
}

// An empty value is quoted so that it shows as "" instead of vanishing after the '='.
bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c == ' ' || c == '=' || c == '"' || c == '\n' || c == '\t') return true;
  }
  return false;
}

// Inside the quotes only the quote, the backslash and the newline are escaped, so a b"c becomes "a
// b\"c"; tabs and other bytes are copied as they are.
void append_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out += v;
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  out.push_back('"');
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

bool enabled(Level level, std::string_view target) noexcept {
  // This is the cheap exit. With global INFO and no target directives, a Debug event (1 < 2) is
  // rejected here without reading the filter.
  if (static_cast<int>(level) < g_most_verbose.load(std::memory_order_relaxed)) return false;
  const Filter* filter = g_filter.load(std::memory_order_acquire);
  // Off is only a filter setting and is never written as an event level, whatever the filter says.
  return filter != nullptr && level != Level::Off && level >= filter->level_for(target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  spdlog::logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr) return;
  std::string line;
  // The size is a guess: 16 bytes per field and 12 for the level name and separators. The string
  // still grows past it if needed.
  line.reserve(target.size() + message.size() + 16 * fields.size() + 12);
  // The level name is right-aligned in five columns, so " INFO" and "DEBUG" line up.
  line += fmt::format("{:>5} ", level_name(level));
  line += target;
  line += ": ";
  line += message;
  for (const auto& f : fields) {
    line.push_back(' ');
    line += f.key;
    line.push_back('=');
    append_value(line, f.value);
  }
  logger->log(to_spdlog(level), std::string_view(line));
}

bool install(Filter filter) {
  static std::atomic<bool> installed{false};
  // exchange lets exactly one caller go on, even across threads. Later calls return false and drop
  // their filter.
  if (installed.exchange(true)) return false;
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  // Kept for the life of the process: events may be written from any thread
  // until the very end.
  auto* logger = new spdlog::logger("korvane", std::move(sink));
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc);
  // The trace level and flush on trace leave all filtering to Filter, and every line is flushed as
  // it is written.
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  // The filter is never freed, so a pointer that enabled has loaded stays valid.
  auto* kept = new Filter(std::move(filter));
  // The logger is stored before the filter. A thread whose acquire load sees the filter therefore
  // also sees the logger, and emit does not drop its event.
  g_logger.store(logger, std::memory_order_release);
  g_filter.store(kept, std::memory_order_release);
  g_most_verbose.store(static_cast<int>(kept->most_verbose()), std::memory_order_relaxed);
  return true;
}

void init_from_environment() {
  const char* init = std::getenv(kInitEnv);
  // Unless the variable is set and holds valid UTF-8, logging stays off; its value is not
  // otherwise used.
  if (init == nullptr || !is_valid_utf8(init)) return;
  const char* directives = std::getenv(kFilterEnv);
  // An unset KORVANE_LOG parses as empty text, which leaves only the global level.
  Filter filter = Filter::parse(directives != nullptr ? std::string_view(directives) : std::string_view());
  // This overrides any global level in the directives: "debug,net=trace" ends with global INFO and
  // net at TRACE.
  filter.set_global(Level::Info);
  install(std::move(filter));
}

}  // namespace korvane::log
