// What the pool tests share: a peer's script of held, slow and silent
// replies, and the outcome of one request with how long it took.
#pragma once

#include <chrono>
#include <string>

#include "core/transport/http2/stream.hpp"
#include "transport/test_server.hpp"

namespace korvane::test::pool_peer {

using namespace std::chrono_literals;

// "/held": a streamed reply that stays open; "/slow": answered after 50 ms;
// "/slower": after 100 ms; "/silent": never answered; anything else: "pong"
// at once.
inline Reply held_slow_or_pong(const SeenRequest& r) {
  if (r.path == "/held") {
    return Reply{200, {{"x-response-type", "stream"}},
                 frames_text({transport::http2::StreamFrame::data_frame("t", to_bytes("a"), "")}), true};
  }
  if (r.path == "/silent") return Reply{200, {}, "", false, true};
  Reply reply{200, {}, "pong"};
  if (r.path == "/slow") reply.delay = 50ms;
  if (r.path == "/slower") reply.delay = 100ms;
  return reply;
}

struct Ended {
  bool ok = false;
  std::string text;  // the reply, or the error's display
  std::chrono::steady_clock::duration took{};
};

}  // namespace korvane::test::pool_peer
