// Opening an outbound byte stream: a TCP connect and, with TLS material, the
// client handshake of mutual TLS. Each step is bounded by the same limit, so a
// peer that accepts and never speaks cannot hold the caller.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/byte_stream.hpp"
#include "core/transport/http2/tls.hpp"

namespace korvane::transport::http2 {

struct DialFailure {
  enum class Step {
    ConnectTimeout,  // no TCP connection within the limit
    Connect,         // `text` is the system's error text
    NoDelay,         // `text` is the system's error text
    Tls,             // `text` is the displayed TlsError
  };
  Step step;
  std::string text;
};

using DialResult = std::variant<ByteStream, DialFailure>;

// Runs on the caller's executor; the stream belongs to it.
runtime::Task<DialResult> dial(SocketAddr addr, std::chrono::nanoseconds timeout, const std::optional<TlsConfig>& tls,
                               bool no_delay);

// Whole milliseconds of a duration, truncated.
std::uint64_t whole_millis(std::chrono::nanoseconds d) noexcept;

}  // namespace korvane::transport::http2
