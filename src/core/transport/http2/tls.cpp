#include "core/transport/http2/tls.hpp"

#include <ctime>
#include <exception>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <fmt/format.h>

#include "core/transport/http2/tls_certificates.hpp"

namespace korvane::transport::http2 {
namespace ssl = boost::asio::ssl;
namespace {

// Runtime threads live until the process ends and may still be closing TLS
// connections while it exits: the library must not free its locks and tables
// at exit under them. Taken before anything else initialises the library.
[[maybe_unused]] const int library_kept_until_exit = OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);

// The derived CA's validity lies in the past by design, and OpenSSL checks the
// dates of the trust anchor too. This check lets exactly that through: an
// expired or not-yet-valid certificate above the peer's own that is our CA,
// byte for byte. Every other failure, the peer certificate's dates included,
// still refuses the peer.
class TrustAnchorDates {
 public:
  explicit TrustAnchorDates(X509* ca) : ca_(X509_dup(ca), X509_free) {}

  bool operator()(bool preverified, ssl::verify_context& verify) const {
    if (preverified) return true;
    X509_STORE_CTX* store = verify.native_handle();
    const int error = X509_STORE_CTX_get_error(store);
    if (error != X509_V_ERR_CERT_HAS_EXPIRED && error != X509_V_ERR_CERT_NOT_YET_VALID) return false;
    if (X509_STORE_CTX_get_error_depth(store) == 0) return false;
    X509* current = X509_STORE_CTX_get_current_cert(store);
    if (current == nullptr || ca_ == nullptr || X509_cmp(current, ca_.get()) != 0) return false;
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
  }

 private:
  std::shared_ptr<X509> ca_;
};

RuntimeError library_failure(std::string_view what) {
  return RuntimeError::tls_error(fmt::format("{}: {}", what, openssl_error_text()));
}

// One prepared configuration: TLS 1.2 and 1.3, the CA as the only trust anchor,
// the node's one-certificate chain and key, peers verified as described above.
Result<std::shared_ptr<ssl::context>> make_context(ssl::context::method method, const CertifiedKey& ca,
                                                   const CertifiedKey& node, ssl::verify_mode mode) {
  std::shared_ptr<ssl::context> context;
  try {
    context = std::make_shared<ssl::context>(method);
  } catch (const std::exception& e) {
    return RuntimeError::tls_error(e.what());
  }
  SSL_CTX* handle = context->native_handle();
  if (SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION) != 1) return library_failure("Failed to set versions");
  if (SSL_CTX_use_certificate(handle, node.cert.get()) != 1 || SSL_CTX_use_PrivateKey(handle, node.key.get()) != 1 ||
      SSL_CTX_check_private_key(handle) != 1) {
    return library_failure("Failed to set the node certificate");
  }
  if (X509_STORE_add_cert(SSL_CTX_get_cert_store(handle), ca.cert.get()) != 1) {
    return library_failure("Failed to add the CA to the root set");
  }
  // The chain sent is the node certificate alone. Left to itself OpenSSL would
  // complete it from the root set and send the CA too; every peer derives the
  // CA from the passphrase and holds it as its trust anchor.
  SSL_CTX_set_mode(handle, SSL_MODE_NO_AUTO_CHAIN);
  static constexpr unsigned char kSessionContext[] = "korvane";
  if (SSL_CTX_set_session_id_context(handle, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return library_failure("Failed to set the session context");
  }
  boost::system::error_code ec;
  context->set_verify_mode(mode, ec);
  if (!ec) context->set_verify_callback(TrustAnchorDates(ca.cert.get()), ec);
  if (ec) return RuntimeError::tls_error(ec.message());
  return context;
}

}  // namespace

Result<TlsConfig> TlsConfig::from_passphrase(std::string_view passphrase) {
  if (passphrase.empty()) {
    return RuntimeError::tls_error("the passphrase must not be empty");
  }
  KORVANE_TRY(ca, derive_ca(passphrase));
  const std::time_t now = std::time(nullptr);
  KORVANE_TRY(node, issue_node_certificate(ca, kTlsServerName, now, now + kCertificateLifetime));
  return from_certificates(ca, node);
}

Result<TlsConfig> TlsConfig::from_certificates(const CertifiedKey& ca, const CertifiedKey& node) {
  KORVANE_TRY(server, make_context(ssl::context::tls_server, ca, node,
                                   ssl::verify_peer | ssl::verify_fail_if_no_peer_cert));
  KORVANE_TRY(client, make_context(ssl::context::tls_client, ca, node, ssl::verify_peer));
  return TlsConfig(std::move(server), std::move(client));
}

}  // namespace korvane::transport::http2
