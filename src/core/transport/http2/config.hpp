// The settings of the node-to-node transport. A plain value: copies share only the
// prepared TLS configurations.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/result.hpp"
#include "core/transport/http2/tls.hpp"

namespace korvane::transport::http2 {

struct Http2Config {
  // HTTP/2's limits for SETTINGS_MAX_FRAME_SIZE.
  static constexpr std::uint32_t kMinFrameSize = 16384;
  static constexpr std::uint32_t kMaxFrameSize = 16777215;

  // Present: mutual TLS on every connection, in and out.
  std::optional<TlsConfig> tls;
  // Each TCP connect. On the server, the time from the accept until the peer
  // has finished its opening (TLS handshake, preface and SETTINGS).
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  // Wait for the response head of a single request, and for collecting its body.
  // On the server, how long a request body waits for room in its connection's
  // body budget before it is refused.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  // Wait for the response head of a streaming request, and a streamed reply's lifetime.
  std::chrono::nanoseconds stream_timeout = std::chrono::seconds(300);
  // Pooled connections kept per peer, and simultaneous connection attempts per peer.
  std::size_t max_connections_per_host = 10;
  // The server's HTTP/2 settings for every accepted connection.
  std::uint32_t max_concurrent_streams = 100;
  // A stream may fill the whole connection window: with 64 KiB a large body
  // waited for a WINDOW_UPDATE after every 64 KiB. The connection's credit
  // goes back as bytes arrive and a stream's as they are taken, so a stream
  // nobody reads holds up itself only; bytes not yet taken are bounded by the
  // stream windows of the open streams, bytes taken by max_body_size.
  std::uint32_t initial_stream_window_size = 1048576;
  std::uint32_t initial_connection_window_size = 1048576;
  std::uint32_t max_frame_size = 16384;
  // Held to on the decoded request head: a larger one is answered 431.
  std::uint32_t max_header_list_size = 16384;
  // The largest request body the server takes: bodies read whole, and the
  // partial frame a streamed body may buffer. A larger one is answered 413.
  // It also bounds what the bodies being read on one connection hold
  // together: a body that finds too little of it left waits for room, for
  // request_timeout at most. Bodies within the stream window are not counted.
  std::size_t max_body_size = std::size_t{1} << 30;
  // The same for the paths under "/cluster/", whose senders are other nodes'
  // membership services.
  std::size_t max_cluster_body_size = std::size_t{16} << 20;

  // Refuses a max_frame_size outside HTTP/2's limits (InvalidConfig).
  Result<void> validate() const;
};

}  // namespace korvane::transport::http2
