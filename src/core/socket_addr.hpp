// Socket addresses as the system passes, prints and reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace korvane {

using SocketAddr = boost::asio::ip::tcp::endpoint;

// "1.2.3.4:80", or "[::1]:80" ("[fe80::1%2]:80" with a scope id).
std::string to_string(const SocketAddr& addr);
// Reads the forms above; absent for anything else.
std::optional<SocketAddr> parse_socket_addr(std::string_view text);

}  // namespace korvane
