// Capturing the log lines a test provokes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/log.hpp"
#include "core/log_filter.hpp"

namespace korvane::test {

// Installs a DEBUG writer (once per process) and captures standard output
// until take() is called.
class LogCapture {
 public:
  LogCapture() {
    static const bool installed = [] {
      log::Filter filter;
      filter.set_global(log::Level::Debug);
      log::install(std::move(filter));
      return true;
    }();
    (void)installed;
    testing::internal::CaptureStdout();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    if (!taken_) take();
  }

  std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

// How many times the text occurs in the output.
inline std::size_t count_of(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace korvane::test
