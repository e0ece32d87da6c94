/*
 * Checks the HTTP/2 response builders: each one sets the expected status, headers and body, and
 * any status or header that HTTP does not allow gives a bare 500 and logs an ERROR line. It also
 * checks reason phrases and the range of status codes counted as valid.
 */
#include <gtest/gtest.h>

#include "core/transport/http2/response.hpp"
#include "core/transport/http2/status.hpp"
#include "support/log_capture.hpp"

namespace korvane::transport::http2 {
namespace {

TEST(ResponseBuilders, HeadersAndBodies) {
  const HeaderList single = {{"x-response-type", "single"}};
  struct Case {
    Http2Response response;
    int status;
    HeaderList headers;
    std::string body;
  };
  // The builders differ in the headers they add. The text builder adds a content-type with a
  // version parameter, while the empty and error builders add none. The header-taking octet
  // builder puts its own content-type before the caller's headers.
  const Case cases[] = {
      {json_response(200, to_bytes("{}")), 200, {{"content-type", "application/json"}}, "{}"},
      {text_response(200, "m 1\n"), 200, {{"content-type", "text/plain; version=0.0.4; charset=utf-8"}}, "m 1\n"},
      {empty_response(202), 202, {}, ""},
      {octet_response(200, to_bytes("b")), 200, {{"content-type", "application/octet-stream"}}, "b"},
      {octet_response_with_headers(200, single, full_body(to_bytes("p"))), 200,
       {{"content-type", "application/octet-stream"}, {"x-response-type", "single"}}, "p"},
      {error_response(405, "Method not allowed"), 405, {}, "Method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.response.status, c.status);
    EXPECT_EQ(c.response.headers, c.headers);
    EXPECT_EQ(std::string(c.response.body.begin(), c.response.body.end()), c.body);
  }
}

// A status or header HTTP does not allow gives the fallback and an ERROR line.
TEST(ResponseBuilders, InvalidPartsFallBackTo500) {
  struct Case {
    Http2Response response;
    std::string line;
  };
  // The capture is live while the cases are built below, because the builders log as they build.
  test::LogCapture log;
  const Case cases[] = {
      {error_response(1000, "x"), "Failed to build error response: invalid status code 1000"},
      {octet_response_with_headers(200, {{"Bad Name", "v"}}, full_body({})), "Failed to build response with headers"},
      {octet_response_with_headers(200, {{"x-ok", "line\nbreak"}}, full_body({})), "invalid header value for x-ok"},
      {empty_response(42), "Failed to build empty response"},
  };
  // All builders have already run by this point, so the captured output holds every case's line.
  const auto output = log.take();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(c.response.status, 500);
    EXPECT_TRUE(c.response.headers.empty());
    EXPECT_EQ(std::string(c.response.body.begin(), c.response.body.end()), "Internal Server Error");
    EXPECT_NE(output.find(c.line), std::string::npos);
  }
  // There are four cases and four ERROR lines, so each failed build logs exactly one.
  EXPECT_EQ(test::count_of(output, "ERROR"), 4u);
}

TEST(StatusCodes, ValidityAndPhrases) {
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(413), "Payload Too Large");
  EXPECT_EQ(reason_phrase(511), "Network Authentication Required");
  // A status can be valid yet have no phrase, in which case the phrase is empty.
  EXPECT_EQ(reason_phrase(299), "");
  // The valid range runs from 100 to 999 inclusive, and both edges are checked from each side.
  EXPECT_TRUE(is_valid_status(100) && is_valid_status(999));
  EXPECT_FALSE(is_valid_status(99) || is_valid_status(1000));
}

}  // namespace
}  // namespace korvane::transport::http2
