// The handshakes of TlsConfig; kept apart from the certificate work because
// coroutine units are costly to compile.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/transport/http2/tls.hpp"
#include "core/transport/http2/tls_certificates.hpp"

namespace korvane::transport::http2 {
namespace asio = boost::asio;
namespace {

// The library's reason, and when certificate verification failed, why.
RuntimeError handshake_failure(const boost::system::error_code& ec, SSL* ssl) {
  // X509_V_OK means verification either passed or did not run, so only a real verification failure
  // adds its reason to the message.
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return RuntimeError::tls_error(fmt::format("{} ({})", ec.message(), X509_verify_cert_error_string(verify)));
  }
  return RuntimeError::tls_error(ec.message());
}

}  // namespace

// The client configuration trusts only the cluster CA and presents this node's certificate.
asio::awaitable<Result<TlsStream>> tls_connect(TlsConfig config, asio::ip::tcp::socket socket) {
  TlsStream stream(std::move(socket), *config.client_config());
  SSL* ssl = stream.native_handle();
  const std::string name(kTlsServerName);
  // SSL_set1_host makes verification require a certificate naming kTlsServerName, which every node
  // certificate lists; SSL_set_tlsext_host_name sends that same name as SNI.
  if (SSL_set1_host(ssl, name.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) {
    co_return RuntimeError::tls_error(fmt::format("Invalid server name {}: {}", name, openssl_error_text()));
  }
  // as_tuple delivers a failure as an error code instead of an exception, so it can become a
  // TlsError.
  auto [ec] = co_await stream.async_handshake(TlsStream::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return handshake_failure(ec, ssl);
  co_return Result<TlsStream>(std::move(stream));
}

// Rejecting a peer without a CA-signed client certificate is left to the server configuration; no
// host name is checked here.
asio::awaitable<Result<TlsStream>> tls_accept(TlsConfig config, asio::ip::tcp::socket socket) {
  TlsStream stream(std::move(socket), *config.server_config());
  auto [ec] = co_await stream.async_handshake(TlsStream::server, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return handshake_failure(ec, stream.native_handle());
  co_return Result<TlsStream>(std::move(stream));
}

}  // namespace korvane::transport::http2
