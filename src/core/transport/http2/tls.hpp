// Mutual TLS between the nodes of a cluster. Every node derives the same
// certificate authority from the shared passphrase and signs a fresh node
// certificate with it; peers accept only certificates that authority signed.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "core/result.hpp"
#include "core/transport/http2/tls_stream.hpp"

namespace korvane::transport::http2 {

struct CertifiedKey;

// The DNS name every node certificate carries and every client checks.
inline constexpr std::string_view kTlsServerName = "node.korvane.internal";

// The prepared server and client TLS configurations of one node. Copies share them.
class TlsConfig {
 public:
  // Derives the CA from `passphrase`, makes a fresh node key and certificate signed
  // by it and prepares both configurations. The passphrase must not be empty: an
  // empty one would make the CA key a constant known to everybody.
  static Result<TlsConfig> from_passphrase(std::string_view passphrase);

  // Configurations trusting `ca` alone and presenting `node`'s certificate and key.
  static Result<TlsConfig> from_certificates(const CertifiedKey& ca, const CertifiedKey& node);

  // Demands a client certificate issued by the CA.
  const std::shared_ptr<boost::asio::ssl::context>& server_config() const noexcept { return server_; }
  // Trusts only the CA and presents the node certificate.
  const std::shared_ptr<boost::asio::ssl::context>& client_config() const noexcept { return client_; }

 private:
  TlsConfig(std::shared_ptr<boost::asio::ssl::context> server, std::shared_ptr<boost::asio::ssl::context> client)
      : server_(std::move(server)), client_(std::move(client)) {}

  std::shared_ptr<boost::asio::ssl::context> server_;
  std::shared_ptr<boost::asio::ssl::context> client_;
};

// Client handshake over a connected socket, checking the peer under kTlsServerName.
// A failed handshake is a TlsError carrying the library's reason.
boost::asio::awaitable<Result<TlsStream>> tls_connect(TlsConfig config, boost::asio::ip::tcp::socket socket);

// Server handshake over an accepted socket; a peer without a certificate the CA
// signed is refused with a TlsError.
boost::asio::awaitable<Result<TlsStream>> tls_accept(TlsConfig config, boost::asio::ip::tcp::socket socket);

}  // namespace korvane::transport::http2
