// Capturing the log lines a test provokes.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "core/log_filter.hpp"

namespace korvane::test {

// Installs a DEBUG writer (once per process) and captures standard output
// until take() is called.
inline void install_debug_log() {
  static const bool installed = [] {
    log::Filter filter;
    filter.set_global(log::Level::Debug);
    log::install(std::move(filter));
    return true;
  }();
  (void)installed;
}

class LogCapture {
 public:
  LogCapture() {
    install_debug_log();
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

// Like LogCapture, for lines that other threads write a little later: the
// output so far can be read at any time, so a test waits for the line itself.
class LogTail {
 public:
  LogTail() {
    install_debug_log();
    char path[] = "/tmp/korvane-log-XXXXXX";
    fd_ = ::mkstemp(path);
    path_ = path;
    std::fflush(stdout);
    saved_ = ::dup(1);
    ::dup2(fd_, 1);
  }
  LogTail(const LogTail&) = delete;
  LogTail& operator=(const LogTail&) = delete;
  ~LogTail() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }

  // Read through the descriptor already open, so it works even when the
  // process has no descriptor left to open the file with.
  std::string output() const {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::pread(fd_, buffer, sizeof buffer, static_cast<off_t>(out.size()));
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // Waits until the text occurs at least `count` times; false when it did not in time.
  bool wait_for(const std::string& text, std::size_t count = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  int fd_ = -1;
  int saved_ = -1;
  std::string path_;
};

// How many times the text occurs in the output.
inline std::size_t count_of(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

inline bool LogTail::wait_for(const std::string& text, std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (count_of(output(), text) >= count) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace korvane::test
