// HTTP/2 on one accepted connection: the server's side of the session. Every
// request gets a ServerStream and a task of its own on the connection's
// context, so the requests of one connection run concurrently; the task routes
// the request and hands the response back to the stream.
#pragma once

#include <chrono>
#include <memory>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/byte_stream.hpp"
#include "core/transport/http2/config.hpp"
#include "core/transport/http2/connection.hpp"
#include "core/transport/http2/server_handler.hpp"

namespace korvane::transport::http2 {

// Serves the connection (prior knowledge, the settings of `config`) until the
// peer closes it, it fails, or `token` is cancelled; a peer that has not sent
// its preface and SETTINGS within `opening_limit` is dropped (Failed). Run on
// the stream's executor. Requests still being handled when it returns run on;
// their responses are dropped.
runtime::Task<ConnectionEnd> serve_connection(ByteStream stream, std::shared_ptr<Http2ServerHandler> handler,
                                              SocketAddr peer, const Http2Config& config,
                                              std::chrono::nanoseconds opening_limit,
                                              runtime::CancellationToken token);

}  // namespace korvane::transport::http2
