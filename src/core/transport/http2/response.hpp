// What the server answers a request with, and the builders the router uses.
// A builder checks status and headers; when one is not valid HTTP it logs its
// ERROR line and answers fallback_500 instead.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.hpp"
#include "core/transport/http2/outgoing_body.hpp"

namespace korvane::transport::http2 {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Http2Response {
  int status = 200;
  HeaderList headers;
  // One chunk, sent as it is...
  Bytes body;
  // ...or, when set, a body of chunks produced while the response goes out.
  std::shared_ptr<OutgoingBody> streamed;
};

// A body of one chunk or of a stream of chunks.
struct ResponseBody {
  Bytes chunk;
  std::shared_ptr<OutgoingBody> streamed;
};
inline ResponseBody full_body(Bytes bytes) { return ResponseBody{std::move(bytes), nullptr}; }

Http2Response json_response(int status, Bytes body);
Http2Response text_response(int status, std::string text);
Http2Response empty_response(int status);
Http2Response octet_response(int status, Bytes body);
Http2Response octet_response_with_headers(int status, const HeaderList& headers, ResponseBody body);
Http2Response error_response(int status, std::string text);
// 500, no headers, "Internal Server Error".
Http2Response fallback_500();

// A header name HTTP/2 accepts: a non-empty token in lower case.
bool is_valid_header_name(std::string_view name) noexcept;

}  // namespace korvane::transport::http2
