// The request router: picks the route of each request from its path and
// method, reads headers and body, calls one operation of the handler and turns
// the result into a response. Runs in the request's own task; never fails:
// every failure becomes a status with a text body.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>

#include "core/actor/message.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/response.hpp"
#include "core/transport/http2/server_handler.hpp"
#include "core/transport/http2/server_stream.hpp"

namespace korvane::transport::http2 {

// The largest bodies taken, in general and under "/cluster/".
struct BodyLimits {
  std::size_t body = std::size_t{1} << 30;
  std::size_t cluster_body = std::size_t{16} << 20;

  std::size_t for_path(std::string_view path) const noexcept {
    return path.starts_with("/cluster/") ? cluster_body : body;
  }
};

// How a request is answered: at once, or by a task of its own.
using RoutedRequest = std::variant<Http2Response, runtime::Task<Http2Response>>;

// Routes the request: the answer when it needs no wait, else the coroutine
// that answers it. The caller keeps `request` and `handler` alive until the
// returned task has ended.
RoutedRequest handle_request(const std::shared_ptr<ServerStream>& request, Http2ServerHandler& handler,
                             SocketAddr peer, BodyLimits limits);

// The ask step shared by single and streamed asks.
runtime::Task<Http2Response> handle_message_request_full(Http2ServerHandler& handler, std::string path,
                                                         actor::Message message);

}  // namespace korvane::transport::http2
