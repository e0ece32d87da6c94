/*
 * Routes each incoming HTTP/2 request to one handler operation. route checks the header list size
 * first, then matches path and method. GET serves members, metrics, actors and health; any method
 * under /cluster/head/ reaches the head API; only POST reaches gossip, tell, streamed ask and
 * plain ask. Routes that need the body read it through read_body and refuse_or_take, which turn an
 * oversized, crowded or failed read into a 413 or 400 response before the handler is called.
 * handle_message_request_full, shared by both ask forms, answers either with one chunk or with a
 * body that a reply pump fills.
 */
#include "core/transport/http2/router.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/transport/http2/protocol.hpp"
#include "core/transport/http2/server_streaming.hpp"

namespace korvane::transport::http2 {
namespace {

constexpr std::string_view kTarget = "korvane_actor::transport::http2::server";

// Compact, keys as the handler ordered them (byte order), invalid UTF-8 replaced.
Bytes json_bytes(const nlohmann::json& value) {
  return to_bytes(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<std::string_view> header_of(const ServerStream& request, std::string_view name) {
  return request.header(name);
}

// The whole body, or the response that refuses it.
struct BodyOrResponse {
  Bytes body;
  std::optional<Http2Response> refusal;
};

// Each outcome sets exactly one of body and refusal.
BodyOrResponse refuse_or_take(ServerStream::WholeBody whole, std::size_t limit) {
  BodyOrResponse out;
  switch (whole.outcome) {
    case ServerStream::WholeBody::Outcome::Complete:
      out.body = std::move(whole.bytes);
      break;
    case ServerStream::WholeBody::Outcome::TooLarge:
      out.refusal = error_response(413, fmt::format("Request body exceeds {} bytes", limit));
      break;
    case ServerStream::WholeBody::Outcome::Crowded:
      // The text comes from the budget the claim was made against, not from this request's limit.
      out.refusal = error_response(413, whole.claim.budget()->exceeded_text());
      break;
    case ServerStream::WholeBody::Outcome::Failed:
      out.refusal = error_response(400, fmt::format("Failed to read body: {}", whole.error));
      break;
  }
  return out;
}

runtime::Task<BodyOrResponse> read_body(ServerStream& request, std::size_t limit) {
  auto whole = co_await request.read_whole(limit);
  co_return refuse_or_take(std::move(whole), limit);
}

runtime::Task<Http2Response> head_api_route(ServerStream& request, Http2ServerHandler& handler, std::string path,
                                            std::size_t limit) {
  auto read = co_await read_body(request, limit);
  // A refused body never reaches the handler.
  if (read.refusal) co_return std::move(*read.refusal);
  auto reply = co_await handler.handle_head_api(path, request.method(), std::move(read.body));
  if (!reply.ok()) {
    const auto error = reply.error().display();
    KLOG_WARN(kTarget, "Head API error", {"path", path}, {"method", request.method()}, {"error", error});
    co_return error_response(500, error);
  }
  // An ok reply with no value means the handler lacks the head API.
  if (!reply.value()) co_return error_response(501, "Head node API not supported by this handler");
  co_return json_response(200, std::move(*reply.value()));
}

runtime::Task<Http2Response> gossip_route(ServerStream& request, Http2ServerHandler& handler, SocketAddr peer,
                                          std::size_t limit) {
  auto read = co_await read_body(request, limit);
  if (read.refusal) co_return std::move(*read.refusal);
  auto reply = co_await handler.handle_gossip(std::move(read.body), peer);
  if (!reply.ok()) co_return error_response(500, reply.error().display());
  // A gossip reply without bytes is answered as an empty 200, while bytes go out as octet-stream.
  if (!reply.value()) co_return empty_response(200);
  co_return octet_response(200, std::move(*reply.value()));
}

runtime::Task<Http2Response> tell_route(ServerStream& request, Http2ServerHandler& handler, std::string path,
                                        std::string msg_type, std::size_t limit) {
  auto read = co_await read_body(request, limit);
  if (read.refusal) co_return std::move(*read.refusal);
  auto told = co_await handler.handle_tell(std::move(path), std::move(msg_type), std::move(read.body));
  if (!told.ok()) co_return error_response(500, told.error().display());
  // 202 only says the tell was accepted by the handler, and it carries no body.
  co_return empty_response(202);
}

runtime::Task<Http2Response> members_route(Http2ServerHandler& handler) {
  const auto members = co_await handler.cluster_members();
  co_return json_response(200, json_bytes(members));
}

runtime::Task<Http2Response> metrics_route(Http2ServerHandler& handler) {
  auto text = co_await handler.prometheus_metrics();
  co_return text_response(200, std::move(text));
}

runtime::Task<Http2Response> actors_route(Http2ServerHandler& handler, bool include_all) {
  const auto actors = co_await handler.actors_list(include_all);
  co_return json_response(200, json_bytes(actors));
}

runtime::Task<Http2Response> health_route(Http2ServerHandler& handler) {
  auto health = co_await handler.health_json();
  co_return json_response(200, std::move(health));
}

runtime::Task<Http2Response> ask_route(ServerStream& request, Http2ServerHandler& handler, std::string path,
                                       std::string msg_type, std::size_t limit) {
  // Most asks arrive whole with their head: then no wait is needed.
  BodyOrResponse read;
  // take_whole yields a body only when it is already complete (or refused) without waiting.
  // Otherwise the coroutine suspends in read_body.
  if (auto whole = request.take_whole(limit)) {
    read = refuse_or_take(std::move(*whole), limit);
  } else {
    read = co_await read_body(request, limit);
  }
  if (read.refusal) co_return std::move(*read.refusal);
  auto message = actor::Message::single(std::move(msg_type), std::move(read.body));
  co_return co_await handle_message_request_full(handler, std::move(path), std::move(message));
}

// Not a coroutine itself: it answers at once what needs no wait, and otherwise
// picks the coroutine that serves the request, so that each request allocates
// the frame of its own route only. The caller keeps `request` and `handler`
// alive until the route's task has ended.
RoutedRequest route(const std::shared_ptr<ServerStream>& request, Http2ServerHandler& handler, SocketAddr peer,
                    BodyLimits limits) {
  // Nothing of a head past the announced limit was kept: it is refused unread.
  if (request->header_list_too_large()) {
    // This is checked before the path, so even a known route is refused here.
    return error_response(431, fmt::format("Request header list exceeds {} bytes", request->header_list_limit()));
  }
  const std::string_view path = request->path();
  const std::string& method = request->method();
  const bool get = method == "GET";
  if (get && path == "/cluster/members") return members_route(handler);
  if (get && path == "/metrics") return metrics_route(handler);
  if (get && (path == "/actors" || path == "/actors/")) {
    const auto query = request->query();
    // This is a substring search over the whole query string.
    return actors_route(handler, query && query->find("all=true") != std::string_view::npos);
  }
  if (get && path == "/health") {
    // When the handler has health ready, the answer goes out at once and no task frame is made.
    if (auto now = handler.health_json_now()) return json_response(200, std::move(*now));
    return health_route(handler);
  }
  // Paths under "/cluster/" get cluster_body (16 MiB by default), and all others get body (1 GiB).
  const std::size_t limit = limits.for_path(path);
  // Checked before the POST test, so the head API takes any method.
  if (path.starts_with("/cluster/head/")) return head_api_route(*request, handler, std::string(path), limit);
  // Every non-POST request not matched above, including a GET on an unknown path, ends here.
  if (method != "POST") return error_response(405, "Method not allowed");

  const auto mode = read_message_mode(header_of(*request, kHeaderMessageMode));
  std::string msg_type(read_message_type(header_of(*request, kHeaderMessageType)));
  const auto request_type = read_request_type(header_of(*request, kHeaderRequestType));
  if (path == "/cluster/gossip") return gossip_route(*request, handler, peer, limit);
  // Tell mode is checked before the request type, so a tell marked as a stream is still handled as
  // a tell.
  if (mode == MessageMode::Tell) return tell_route(*request, handler, std::string(path), std::move(msg_type), limit);
  if (request_type == RequestType::Stream) {
    // The body is not read whole here: the message streams it under the same limit.
    auto message = parse_streaming_request(request, std::move(msg_type), limit);
    return handle_message_request_full(handler, std::string(path), std::move(message));
  }
  return ask_route(*request, handler, std::string(path), std::move(msg_type), limit);
}

}  // namespace

runtime::Task<Bytes> Http2ServerHandler::health_json() {
  const auto health = co_await health_check();
  co_return json_bytes(health);
}

RoutedRequest handle_request(const std::shared_ptr<ServerStream>& request, Http2ServerHandler& handler,
                             SocketAddr peer, BodyLimits limits) {
  return route(request, handler, peer, limits);
}

runtime::Task<Http2Response> handle_message_request_full(Http2ServerHandler& handler, std::string path,
                                                         actor::Message message) {
  auto reply = co_await handler.handle_message_full(std::move(path), std::move(message));
  // A handler failure becomes a 500 whose body is the error's display text.
  if (!reply.ok()) co_return error_response(500, reply.error().display());
  auto& answer = reply.value();
  // A reply that is not single is taken as a stream.
  if (auto* single = answer.as_single()) {
    // Never destroyed, like kStream below: a reply a runtime thread is still
    // making while the process exits must not find its headers gone.
    static const HeaderList& kSingle =
        *new HeaderList{{std::string(kHeaderResponseType), std::string(kResponseSingle)}};
    co_return octet_response_with_headers(200, kSingle, full_body(std::move(single->data)));
  }
  auto* stream = answer.as_stream();
  // The outgoing body is bound to this coroutine's executor. The pump fills it while the response
  // headers and chunks go out.
  auto body = std::make_shared<OutgoingBody>(co_await boost::asio::this_coro::executor);
  start_reply_pump(std::move(stream->items), stream->msg_type, body);
  static const HeaderList& kStream = *new HeaderList{{std::string(kHeaderResponseType), std::string(kResponseStream)}};
  // An empty chunk with the streamed body set, so the stream supplies the whole response body.
  co_return octet_response_with_headers(200, kStream, ResponseBody{{}, std::move(body)});
}

}  // namespace korvane::transport::http2
