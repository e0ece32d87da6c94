/*
 * Checks the transport settings before use; only max_frame_size is bounded, to HTTP/2's range for
 * SETTINGS_MAX_FRAME_SIZE.
 */
#include "core/transport/http2/config.hpp"

#include <string>

namespace korvane::transport::http2 {

Result<void> Http2Config::validate() const {
  if (max_frame_size < kMinFrameSize || max_frame_size > kMaxFrameSize) {
    return RuntimeError::invalid_config("max_frame_size", std::to_string(max_frame_size),
                                        "must be between 16384 and 16777215");
  }
  return {};
}

}  // namespace korvane::transport::http2
