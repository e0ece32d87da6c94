// The server's adapters between HTTP/2 bodies and stream messages: a request
// body of stream frames becomes a stream message whose items arrive while the
// body does, and the items of a stream reply become the frames of the response
// body. Both move through bounded queues of 32, so a slow consumer slows the
// sender (through flow control) and a slow peer slows the reply's producer.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/actor/message.hpp"
#include "core/transport/http2/outgoing_body.hpp"
#include "core/transport/http2/server_stream.hpp"

namespace korvane::transport::http2 {

inline constexpr std::size_t kStreamItemCapacity = 32;

// A stream message typed `msg_type` whose items a reader task decodes from the
// request body. A partial frame may buffer at most `limit` bytes: past that the
// stream ends with an error item. Call on the connection's context.
actor::Message parse_streaming_request(std::shared_ptr<ServerStream> body, std::string msg_type, std::size_t limit);

// Spawns the task that turns the reply's items into frames of `body`: one frame
// per item, an error frame for a failed item (the stream goes on), the end
// frame last. It stops early when the body is abandoned. Call on the
// connection's context.
void start_reply_pump(actor::StreamReceiver items, std::string default_type, std::shared_ptr<OutgoingBody> body);

}  // namespace korvane::transport::http2
