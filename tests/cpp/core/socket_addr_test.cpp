/*
 * Tests that parse_socket_addr accepts only a whole literal address with a port, IPv6 in brackets,
 * and that to_string gives the same text back. An embedded or trailing NUL, a missing, signed or
 * out-of-range port, and host names are all refused.
 */
#include "core/socket_addr.hpp"

#include <gtest/gtest.h>

namespace korvane {
namespace {

using namespace std::string_view_literals;

TEST(SocketAddrTest, ParsesWholeAddressesOnly) {
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::]:0", "[::]:0"},
      {"[::1]:65535", "[::1]:65535"},
  };
  for (const auto& [text, shown] : accepted) {
    const auto addr = parse_socket_addr(text);
    ASSERT_TRUE(addr) << text;
    EXPECT_EQ(to_string(*addr), shown);
  }
  // The sv literals keep their NUL bytes inside the view, so the parser must check the full length
  // and not stop at the first NUL.
  const std::string_view refused[] = {
      "[::\0]:0"sv,
      "1.2.3.4\0junk:80"sv,
      "1.2.3.4:80\0"sv,
      "1.2.3.4:8\0"sv,
      "\0"sv,
      "1.2.3.4",
      "1.2.3.4:",
      "1.2.3.4:65536",
      "1.2.3.4:+80",
      "::1:80",
      "[1.2.3.4]:80",
      "localhost:80",
  };
  for (const auto text : refused) EXPECT_FALSE(parse_socket_addr(text)) << testing::PrintToString(std::string(text));
}

}  // namespace
}  // namespace korvane
