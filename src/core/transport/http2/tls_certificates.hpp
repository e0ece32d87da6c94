// Building blocks of the cluster's TLS material: the certificate authority that
// every node derives from the shared passphrase, and the node certificates it
// signs. TlsConfig::from_passphrase composes them; tests use them directly.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/bytes.hpp"
#include "core/result.hpp"

namespace korvane::transport::http2 {

// Fixed values of the derivation. Every node of a cluster must use the same ones.
inline constexpr std::string_view kTlsSalt = "korvane-tls-1";
inline constexpr std::string_view kCaKeyLabel = "ca-key";
inline constexpr std::string_view kCaSerialLabel = "ca-serial";

inline constexpr std::string_view kCaName = "Korvane Cluster CA";
inline constexpr std::string_view kOrganisation = "Korvane";
inline constexpr std::string_view kNodeNamePrefix = "Korvane Node";

// The CA is valid from 1971-01-01 00:00:00 UTC for 3650 days.
inline constexpr std::time_t kCaNotBefore = 365L * 86400;
inline constexpr std::time_t kCertificateLifetime = 3650L * 86400;

struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const noexcept { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A certificate with its private key.
struct CertifiedKey {
  X509Ptr cert;
  PkeyPtr key;
};

// SHA-256 over salt, passphrase and label, concatenated without separators.
std::array<std::uint8_t, 32> derive_seed(std::string_view passphrase, std::string_view label);

// The self-signed CA of the passphrase: Ed25519 key from the CA key seed, serial from
// the first 20 bytes of the serial seed. The same passphrase always gives the same
// key, name and serial.
Result<CertifiedKey> derive_ca(std::string_view passphrase);

// A fresh Ed25519 key and a certificate for it signed by `ca`, valid for TLS server
// and client authentication under the DNS names {common name, server_name}.
Result<CertifiedKey> issue_node_certificate(const CertifiedKey& ca, std::string_view server_name,
                                            std::time_t not_before, std::time_t not_after);

// The DER encoding of a certificate.
Bytes certificate_der(const X509* cert);

// The pending OpenSSL errors of this thread as one text (and clears them).
std::string openssl_error_text();

}  // namespace korvane::transport::http2
