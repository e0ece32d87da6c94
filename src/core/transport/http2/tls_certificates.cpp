/*
 * Builds the cluster's X.509 material with OpenSSL: derive_seed hashes the passphrase into fixed
 * seeds, derive_ca turns them into a self-signed Ed25519 CA, and issue_node_certificate signs a
 * freshly generated node key with that CA. The anonymous helpers fill in name, serial, validity
 * and extensions, wrapping each OpenSSL object in a unique_ptr so early returns free it. Any
 * OpenSSL failure becomes a TLS RuntimeError whose text drains the thread's error queue through
 * openssl_error_text.
 */
#include "core/transport/http2/tls_certificates.hpp"

#include <cstdlib>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "core/u128.hpp"

namespace korvane::transport::http2 {
namespace {

// Deleters so unique_ptr releases each OpenSSL object with its own free function on every return
// path.
struct NameFree {
  void operator()(X509_NAME* n) const noexcept { X509_NAME_free(n); }
};
struct BnFree {
  void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
struct IntegerFree {
  void operator()(ASN1_INTEGER* i) const noexcept { ASN1_INTEGER_free(i); }
};
struct ExtensionFree {
  void operator()(X509_EXTENSION* e) const noexcept { X509_EXTENSION_free(e); }
};
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Returns nullptr if allocation or either entry fails; the unique_ptr then frees the partly built
// name.
std::unique_ptr<X509_NAME, NameFree> make_name(std::string_view common_name) {
  std::unique_ptr<X509_NAME, NameFree> name(X509_NAME_new());
  if (!name) return nullptr;
  const auto add = [&](int nid, std::string_view value) {
    // Location -1 with set 0 appends each entry as a new RDN, so the name reads CN first, then O.
    return X509_NAME_add_entry_by_NID(name.get(), nid, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_commonName, common_name) || !add(NID_organizationName, kOrganisation)) return nullptr;
  return name;
}

// BN_bin2bn reads the bytes as an unsigned big-endian number, so the serial is never negative.
bool set_serial(X509* cert, const std::uint8_t* bytes, std::size_t size) {
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(bytes, static_cast<int>(size), nullptr));
  if (!bn) return false;
  std::unique_ptr<ASN1_INTEGER, IntegerFree> serial(BN_to_ASN1_INTEGER(bn.get(), nullptr));
  return serial && X509_set_serialNumber(cert, serial.get()) == 1;
}

// Adds one extension given in OpenSSL's configuration syntax ("critical,CA:TRUE").
bool add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  // Binding issuer and subject lets extensions that refer to either resolve; the nodb variant
  // means no configuration database is consulted.
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  std::unique_ptr<X509_EXTENSION, ExtensionFree> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Times are seconds since the Unix epoch; both ends must be set for success.
bool set_validity(X509* cert, std::time_t not_before, std::time_t not_after) {
  return ASN1_TIME_set(X509_getm_notBefore(cert), not_before) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), not_after) != nullptr;
}

// Collects the queued OpenSSL errors at the moment of failure, e.g. "Failed to sign node cert:
// <reason>; <reason>".
RuntimeError tls_failure(std::string_view what) {
  return RuntimeError::tls_error(fmt::format("{}: {}", what, openssl_error_text()));
}

}  // namespace

// Drains the whole queue, so a later call sees only newer errors; ERR_error_string_n truncates
// each reason to fit 255 characters.
std::string openssl_error_text() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown error") : text;
}

// Each label yields an independent 32-byte seed from the same passphrase: "ca-key" gives the CA
// key, "ca-serial" its serial.
std::array<std::uint8_t, 32> derive_seed(std::string_view passphrase, std::string_view label) {
  std::array<std::uint8_t, 32> seed{};
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  unsigned int size = 0;
  // SHA-256 over in-memory bytes fails only when memory runs out.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), kTlsSalt.data(), kTlsSalt.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), passphrase.data(), passphrase.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), seed.data(), &size) != 1 || size != seed.size()) {
    // Aborting keeps the signature infallible; a partial seed would silently give nodes different
    // CAs.
    std::abort();
  }
  return seed;
}

Result<CertifiedKey> derive_ca(std::string_view passphrase) {
  const auto key_seed = derive_seed(passphrase, kCaKeyLabel);
  // The 32-byte seed is the raw Ed25519 private key, so equal passphrases give equal key pairs on
  // every node.
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key_seed.data(), key_seed.size()));
  if (!key) return tls_failure("Failed to create CA key pair");

  X509Ptr cert(X509_new());
  // Every field below comes from the passphrase or a constant, and Ed25519 signing is
  // deterministic, so nodes sharing a passphrase build the same CA certificate.
  const auto serial_seed = derive_seed(passphrase, kCaSerialLabel);
  auto name = make_name(kCaName);
  if (!cert || !name || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_serial(cert.get(), serial_seed.data(), 20) || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1 ||
      !set_validity(cert.get(), kCaNotBefore, kCaNotBefore + kCertificateLifetime) ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return tls_failure("Failed to create cert params");
  }
  // The CA is its own issuer, so it passes itself as both arguments.
  if (!add_extension(cert.get(), cert.get(), NID_subject_alt_name, fmt::format("DNS:{}", kCaName)) ||
      !add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_extension(cert.get(), cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign,cRLSign")) {
    return tls_failure("Failed to create cert params");
  }
  // Ed25519 signs without a separate digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return tls_failure("Failed to generate CA cert");
  return CertifiedKey{std::move(cert), std::move(key)};
}

Result<CertifiedKey> issue_node_certificate(const CertifiedKey& ca, std::string_view server_name,
                                            std::time_t not_before, std::time_t not_after) {
  // A new random key on every call, unlike the CA key.
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return tls_failure("Failed to generate node key");

  // The random 8-character suffix keeps node names apart, e.g. "Korvane Node 1a2b3c4d".
  const std::string common_name = fmt::format("{} {}", kNodeNamePrefix, to_hex32(random_uuid_v4()).substr(0, 8));
  // A random positive serial, so that no two node certificates of one CA share one.
  std::uint8_t serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return tls_failure("Failed to create node cert params");
  // Clearing the top bit keeps the first byte of the DER integer positive without a padding zero,
  // and setting the low bit makes it nonzero, so the serial always spans all 16 bytes; 0xFF
  // becomes 0x7F and 0x80 becomes 0x01.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x01);

  X509Ptr cert(X509_new());
  auto name = make_name(common_name);
  if (!cert || !name || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      !set_serial(cert.get(), serial, sizeof serial) || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(ca.cert.get())) != 1 ||
      !set_validity(cert.get(), not_before, not_after) || X509_set_pubkey(cert.get(), key.get()) != 1) {
    return tls_failure("Failed to create node cert params");
  }
  // Listing server_name lets a client checking kTlsServerName accept any node's certificate.
  if (!add_extension(cert.get(), ca.cert.get(), NID_subject_alt_name,
                     fmt::format("DNS:{},DNS:{}", common_name, server_name)) ||
      !add_extension(cert.get(), ca.cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !add_extension(cert.get(), ca.cert.get(), NID_ext_key_usage, "serverAuth,clientAuth")) {
    return tls_failure("Failed to create node cert params");
  }
  // Signed with the CA's private key, not the node's own.
  if (X509_sign(cert.get(), ca.key.get(), nullptr) <= 0) return tls_failure("Failed to sign node cert");
  return CertifiedKey{std::move(cert), std::move(key)};
}

// With a null output pointer i2d_X509 allocates the buffer; it is copied and freed here. Returns
// empty Bytes when encoding fails.
Bytes certificate_der(const X509* cert) {
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  if (size <= 0) return {};
  Bytes der(out, out + size);
  OPENSSL_free(out);
  return der;
}

}  // namespace korvane::transport::http2
