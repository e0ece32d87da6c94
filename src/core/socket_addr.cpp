/*
 * Prints socket addresses and reads them back. to_string writes IPv4 as host:port and IPv6 in
 * brackets, with a nonzero scope id after a percent sign. parse_socket_addr accepts those forms,
 * splitting at the last colon so that IPv6 colons stay in the host.
 */
#include "core/socket_addr.hpp"

#include <charconv>

namespace korvane {

std::string to_string(const SocketAddr& addr) {
  const auto ip = addr.address();
  const std::string port = std::to_string(addr.port());
  if (ip.is_v4()) return ip.to_string() + ":" + port;
  auto v6 = ip.to_v6();
  const auto scope = v6.scope_id();
  // Clearing the scope id keeps it out of the printed host, so the numeric suffix below is the
  // only one: fe80::1 with scope 2 becomes [fe80::1%2]:80.
  v6.scope_id(0);
  std::string host = v6.to_string();
  if (scope != 0) host += "%" + std::to_string(scope);
  return "[" + host + "]:" + port;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) {
  // The address reader stops at a NUL byte: text after one would be ignored.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty()) {
    return std::nullopt;
  }
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto ip = boost::asio::ip::make_address(std::string(host), error);
  if (error || ip.is_v6() != bracketed) return std::nullopt;
  return SocketAddr(ip, static_cast<unsigned short>(port));
}

}  // namespace korvane
