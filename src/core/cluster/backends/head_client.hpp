// What a worker of a head-node cluster needs of its own HTTP/2 client to reach
// the head. The node's client implements it; tests put a double in its place.
#pragma once

#include <string>

#include "core/bytes.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster::backends {

class HeadClient {
 public:
  virtual ~HeadClient() = default;

  // One POST of `path` to `addr` in tell mode with the message type and body,
  // retried as a call that is not idempotent. Any 2xx answer is success and
  // its body is ignored; another status is an InvalidResponse "tell status {}
  // to {}: {}". Transport failures keep their own kind (ConnectionFailed,
  // RequestTimeout, ...).
  virtual runtime::Task<Result<void>> tell(SocketAddr addr, std::string path, std::string message_type,
                                           Bytes body) = 0;
  // The same in ask mode, retried as an idempotent call; a 2xx answer gives
  // its whole body, another status is an InvalidResponse "status {}: {}".
  virtual runtime::Task<Result<Bytes>> ask(SocketAddr addr, std::string path, std::string message_type,
                                           Bytes body) = 0;
};

}  // namespace korvane::cluster::backends
