/*
 * Tests the passphrase-based TLS setup. It checks a CA derived deterministically from a passphrase
 * against pinned values, node certificates issued fresh for each TlsConfig, and Http2Config
 * defaults, then runs real handshakes and bulk transfers over loopback. OpenSSL helpers read
 * fields out of certificates for the assertions. run_pair drives one server Side and one client
 * Side on a private io_context, each reporting a Result, and expect_outcome checks that both
 * finished and how. Peers are tls_accept/tls_connect or asio's ssl::stream as a second TLS engine.
 */
#include <algorithm>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/transport/http2/config.hpp"
#include "core/transport/http2/tls.hpp"
#include "core/transport/http2/tls_certificates.hpp"

namespace korvane::transport::http2 {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;

// Every pinned value in DerivedCa.IsPinnedForAFixedPassphrase depends on this exact text.
constexpr std::string_view kGoldenPassphrase = "korvane golden passphrase";

// Lower-case, two digits per byte, high nibble first; for example, byte 0x3d gives "3d".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 15]);
  }
  return out;
}

std::string raw_public_key(EVP_PKEY* key) {
  unsigned char buf[32];
  // `size` goes in as the buffer's capacity and comes back as the key's length. A failing call is
  // reported through EXPECT.
  std::size_t size = sizeof buf;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(key, buf, &size), 1);
  return hex(buf, size);
}

std::string serial_hex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
  char* text = BN_bn2hex(bn);
  std::string out(text);
  OPENSSL_free(text);
  BN_free(bn);
  // BN_bn2hex writes upper-case, so it is lowered to compare with hex().
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// (NID, value) of each subject entry, in order.
std::vector<std::pair<int, std::string>> subject(X509* cert) {
  std::vector<std::pair<int, std::string>> out;
  X509_NAME* name = X509_get_subject_name(cert);
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    out.emplace_back(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                     std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)), ASN1_STRING_length(v)));
  }
  return out;
}

std::vector<std::string> dns_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  // A certificate without the extension gives an empty list. Every entry is expected to be a DNS
  // name.
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    EXPECT_EQ(n->type, GEN_DNS);
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                     ASN1_STRING_length(n->d.dNSName));
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::vector<int> extension_nids(X509* cert) {
  std::vector<int> out;
  // In the order the extensions are stored in the certificate.
  for (int i = 0; i < X509_get_ext_count(cert); ++i) out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  return out;
}

// Looks at the first extension with that NID.
bool critical(X509* cert, int nid) { return X509_EXTENSION_get_critical(X509_get_ext(cert, X509_get_ext_by_NID(cert, nid, -1))) == 1; }

// The node certificate is the one loaded into the server context. It is borrowed, not owned.
X509* node_certificate(const TlsConfig& config) { return SSL_CTX_get0_certificate(config.server_config()->native_handle()); }

TlsConfig from_passphrase(std::string_view passphrase) {
  // The error text is attached to the failure if derivation fails.
  auto config = TlsConfig::from_passphrase(passphrase);
  EXPECT_TRUE(config.ok()) << config.error();
  return std::move(config).value();
}

TEST(DerivedCa, IsPinnedForAFixedPassphrase) {
  const auto key_seed = derive_seed(kGoldenPassphrase, kCaKeyLabel);
  // Pins the seed and the key derived from the golden passphrase, so any change to derivation
  // fails here.
  EXPECT_EQ(hex(key_seed.data(), key_seed.size()), "8061cc31da75ea90a4a1eeb4e6fbccfe47ba4d9f96e454040cef97fc063bed7b");

  auto ca = derive_ca(kGoldenPassphrase);
  ASSERT_TRUE(ca.ok()) << ca.error();
  X509* cert = ca->cert.get();
  EXPECT_EQ(raw_public_key(ca->key.get()), "3d7d0b02cdae521654ff210eb598fb495c9e79f1b0190bdfb2bc60967ed71c5b");
  EXPECT_EQ(raw_public_key(X509_get0_pubkey(cert)), raw_public_key(ca->key.get()));
  // The first 20 bytes of the serial seed.
  EXPECT_EQ(serial_hex(cert), "f4a5f602644999789f6194c207c00547cb56f9b0");
  const auto serial_seed = derive_seed(kGoldenPassphrase, kCaSerialLabel);
  // The serial is the first 20 bytes of the serial seed.
  EXPECT_EQ(serial_hex(cert), hex(serial_seed.data(), 20));
}

TEST(DerivedCa, HasTheFixedNameExtensionsAndValidity) {
  auto ca = derive_ca(kGoldenPassphrase);
  ASSERT_TRUE(ca.ok()) << ca.error();
  X509* cert = ca->cert.get();
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  const std::vector<std::pair<int, std::string>> name{{NID_commonName, "Korvane Cluster CA"},
                                                     {NID_organizationName, "Korvane"}};
  EXPECT_EQ(subject(cert), name);
  // Issuer equals subject: the CA issues itself.
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)), 0);
  EXPECT_EQ(extension_nids(cert), (std::vector<int>{NID_subject_alt_name, NID_basic_constraints, NID_key_usage}));
  EXPECT_EQ(dns_names(cert), std::vector<std::string>{"Korvane Cluster CA"});
  EXPECT_TRUE(critical(cert, NID_basic_constraints));
  EXPECT_EQ(X509_check_ca(cert), 1);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  // A null pathlen means no path length limit.
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), 31536000), 0);  // 1971-01-01 00:00:00
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), 346896000), 0);  // 1980-12-29 00:00:00
  // The certificate verifies with the CA's own key: it is self-signed.
  EXPECT_EQ(X509_verify(cert, ca->key.get()), 1);
}

TEST(DerivedCa, DependsOnThePassphraseAlone) {
  auto first = derive_ca(kGoldenPassphrase);
  auto second = derive_ca(kGoldenPassphrase);
  auto other = derive_ca("another passphrase");
  ASSERT_TRUE(first.ok() && second.ok() && other.ok());
  // Two derivations from one passphrase give byte-identical certificates; another passphrase
  // changes the key and the serial.
  EXPECT_EQ(certificate_der(first->cert.get()), certificate_der(second->cert.get()));
  EXPECT_NE(raw_public_key(first->key.get()), raw_public_key(other->key.get()));
  EXPECT_NE(serial_hex(first->cert.get()), serial_hex(other->cert.get()));
}

TEST(TlsConfig, RefusesAnEmptyPassphrase) {
  auto config = TlsConfig::from_passphrase("");
  ASSERT_FALSE(config.ok());
  EXPECT_TRUE(config.error().is(RuntimeErrorKind::TlsError));
  // Both the error kind and the exact display text are fixed.
  EXPECT_EQ(config.error().display(), "Runtime error: TLS error: the passphrase must not be empty");
}

TEST(TlsConfig, MakesAFreshNodeCertificateSignedByTheCa) {
  const std::time_t before = std::time(nullptr);
  const TlsConfig first = from_passphrase(kGoldenPassphrase);
  const TlsConfig second = from_passphrase(kGoldenPassphrase);
  auto ca = derive_ca(kGoldenPassphrase);
  ASSERT_TRUE(ca.ok());
  X509* cert = node_certificate(first);
  ASSERT_NE(cert, nullptr);

  const auto name = subject(cert);
  ASSERT_EQ(name.size(), 2u);
  EXPECT_EQ(name[0].first, NID_commonName);
  const std::string& cn = name[0].second;
  // 21 characters: a 13-character prefix plus 8 lower-case hex digits.
  ASSERT_EQ(cn.size(), 21u);
  EXPECT_EQ(cn.substr(0, 13), "Korvane Node ");
  EXPECT_EQ(cn.find_first_not_of("0123456789abcdef", 13), std::string::npos) << cn;
  EXPECT_EQ(name[1], std::make_pair(NID_organizationName, std::string("Korvane")));
  // The subject alternative names hold the node's own name and kTlsServerName, which the client's
  // hostname check relies on.
  EXPECT_EQ(dns_names(cert), (std::vector<std::string>{cn, std::string(kTlsServerName)}));

  EXPECT_EQ(X509_check_ca(cert), 0);
  // The node certificate has no basic constraints extension at all.
  EXPECT_EQ(X509_get_extension_flags(cert) & EXFLAG_BCONS, 0u);
  EXPECT_EQ(X509_get_key_usage(cert), static_cast<std::uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert), static_cast<std::uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(EVP_PKEY_get_id(X509_get0_pubkey(cert)), EVP_PKEY_ED25519);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca->cert.get())), 0);
  EXPECT_EQ(X509_verify(cert, ca->key.get()), 1);

  // notBefore falls within 60 s after the test started, and notAfter 3650 days after that, with
  // the same slack. For example, starting at 1000000, notAfter must lie in [316360000, 316360060].
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), before), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), before + 60), 0);
  const std::time_t not_after = before + 3650L * 86400;
  EXPECT_GE(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), not_after), 0);
  EXPECT_LE(ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), not_after + 60), 0);

  // Each configuration has its own key and certificate.
  EXPECT_NE(certificate_der(cert), certificate_der(node_certificate(second)));
  EXPECT_NE(raw_public_key(X509_get0_pubkey(cert)), raw_public_key(X509_get0_pubkey(node_certificate(second))));
  // The client presents the same certificate the server does.
  EXPECT_EQ(SSL_CTX_get0_certificate(first.client_config()->native_handle()), cert);
}

TEST(Http2Config, DefaultsAndSharedTlsMaterial) {
  Http2Config config;
  EXPECT_FALSE(config.tls.has_value());
  EXPECT_EQ(config.connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(config.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(config.stream_timeout, std::chrono::seconds(300));
  EXPECT_EQ(config.max_connections_per_host, 10u);
  EXPECT_EQ(config.max_concurrent_streams, 100u);
  EXPECT_EQ(config.initial_stream_window_size, 1048576u);
  EXPECT_EQ(config.initial_connection_window_size, 1048576u);
  EXPECT_EQ(config.max_frame_size, 16384u);
  EXPECT_EQ(config.max_header_list_size, 16384u);
  EXPECT_TRUE(config.validate().ok());

  config.tls = from_passphrase(kGoldenPassphrase);
  // Plain fields are copied independently, while the TLS contexts are shared, as the pointer
  // equality below shows.
  Http2Config copy = config;
  copy.request_timeout = std::chrono::seconds(1);
  EXPECT_EQ(config.request_timeout, std::chrono::seconds(30));
  EXPECT_EQ(copy.tls->server_config(), config.tls->server_config());
  EXPECT_EQ(copy.tls->client_config(), config.tls->client_config());

  // HTTP/2 allows a maximum frame size from 16384 to 16777215, so one value below and one above
  // that range are refused, and the top value is accepted.
  for (std::uint32_t size : {16383u, 16777216u}) {
    copy.max_frame_size = size;
    auto checked = copy.validate();
    ASSERT_FALSE(checked.ok());
    EXPECT_TRUE(checked.error().is(RuntimeErrorKind::InvalidConfig));
  }
  copy.max_frame_size = 16777215;
  EXPECT_TRUE(copy.validate().ok());
}

// ---- Handshakes over loopback ----

// One side of a connection: runs on the connected socket, reports how it went.
using Side = std::function<asio::awaitable<Result<void>>(tcp::socket)>;

// A nullopt side did not finish before run_pair's time limit.
struct HandshakeOutcome {
  std::optional<Result<void>> server;
  std::optional<Result<void>> client;
};

// Accepts one connection on 127.0.0.1 and runs `server` on it while `client`
// runs on the connecting socket; bounded in time.
HandshakeOutcome run_pair(const Side& server, const Side& client) {
  // Both coroutines capture this frame's locals by reference. run_for stops after 20 s even if a
  // side is stuck, leaving its outcome empty.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  HandshakeOutcome outcome;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    // An accept failure is recorded as the server's result, so expect_outcome still sees the
    // server as finished.
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      outcome.server = Result<void>(RuntimeError::io_error(ec.message()));
      co_return;
    }
    outcome.server = co_await server(std::move(socket));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    tcp::socket socket(io);
    auto [ec] = co_await socket.async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      outcome.client = Result<void>(RuntimeError::io_error(ec.message()));
      co_return;
    }
    outcome.client = co_await client(std::move(socket));
  }, asio::detached);
  io.run_for(std::chrono::seconds(20));
  return outcome;
}

// After the handshake the server sends one byte and the client reads it, so a
// client that the server refused only after its own handshake sees it too.
asio::awaitable<Result<void>> serve_one_byte(TlsConfig config, tcp::socket socket) {
  auto stream = co_await tls_accept(std::move(config), std::move(socket));
  if (!stream.ok()) co_return std::move(stream).error();
  // Exactly one byte is sent, not the string's trailing NUL.
  auto ec = co_await stream->write(asio::buffer("k", 1));
  if (ec) co_return RuntimeError::io_error(ec.message());
  co_return Result<void>();
}

// A read error becomes io_error, and any byte other than 'k' becomes an "unexpected byte" error.
Result<void> one_byte_read(const boost::system::error_code& ec, char byte) {
  if (ec) return RuntimeError::io_error(ec.message());
  if (byte != 'k') return RuntimeError::other("unexpected byte");
  return Result<void>();
}

asio::awaitable<Result<void>> read_one_byte(TlsStream& stream) {
  char byte = 0;
  auto [ec, n] = co_await stream.read_some(asio::buffer(&byte, 1));
  co_return one_byte_read(ec, byte);
}

// Another TLS engine as the peer: asio's own stream over OpenSSL.
using AsioTlsStream = ssl::stream<tcp::socket>;

asio::awaitable<Result<void>> read_one_byte(AsioTlsStream& stream) {
  char byte = 0;
  // async_read waits until exactly one byte has arrived.
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  co_return one_byte_read(ec, byte);
}

asio::awaitable<Result<void>> connect_and_read(TlsConfig config, tcp::socket socket) {
  auto stream = co_await tls_connect(std::move(config), std::move(socket));
  if (!stream.ok()) co_return std::move(stream).error();
  co_return co_await read_one_byte(*stream);
}

// A client that checks nothing and presents whatever `context` holds.
asio::awaitable<Result<void>> unchecked_client(std::shared_ptr<ssl::context> context, tcp::socket socket) {
  AsioTlsStream stream(std::move(socket), *context);
  auto [ec] = co_await stream.async_handshake(AsioTlsStream::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return RuntimeError::tls_error(ec.message());
  co_return co_await read_one_byte(stream);
}

asio::awaitable<Result<void>> plain_client(tcp::socket socket) {
  // Sends the HTTP/2 client preface in the clear, which the TLS server cannot take as a
  // ClientHello. The write's error is ignored, and success needs one byte to come back.
  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  co_await asio::async_write(socket, asio::buffer(kPreface), asio::as_tuple(asio::use_awaitable));
  char byte = 0;
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return RuntimeError::io_error(ec.message());
  co_return Result<void>();
}

// bind_front stores a copy of the config in the Side; as Http2Config's test shows, copies share
// the same contexts.
Side server(const TlsConfig& config) { return std::bind_front(serve_one_byte, config); }
Side client(const TlsConfig& config) { return std::bind_front(connect_and_read, config); }

std::shared_ptr<ssl::context> unchecked_context(const TlsConfig* presenting) {
  // The context verifies nothing. With a non-null `presenting` it presents that config's client
  // certificate and key; with null it presents none.
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_none);
  if (presenting != nullptr) {
    SSL_CTX* from = presenting->client_config()->native_handle();
    EXPECT_EQ(SSL_CTX_use_certificate(context->native_handle(), SSL_CTX_get0_certificate(from)), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(context->native_handle(), SSL_CTX_get0_privatekey(from)), 1);
  }
  return context;
}

// A configuration of the golden CA whose node certificate has other names or dates.
TlsConfig with_node_certificate(std::string_view server_name, std::time_t not_before, std::time_t not_after) {
  // Uses the golden CA, so only the node certificate's name or dates differ from a normal config.
  auto ca = derive_ca(kGoldenPassphrase);
  EXPECT_TRUE(ca.ok());
  auto node = issue_node_certificate(*ca, server_name, not_before, not_after);
  EXPECT_TRUE(node.ok());
  auto config = TlsConfig::from_certificates(*ca, *node);
  EXPECT_TRUE(config.ok());
  return std::move(config).value();
}

void expect_outcome(const HandshakeOutcome& outcome, bool server_ok, bool client_ok) {
  // These ASSERTs return from this helper only, not from the calling test.
  ASSERT_TRUE(outcome.server.has_value()) << "server did not finish";
  ASSERT_TRUE(outcome.client.has_value()) << "client did not finish";
  EXPECT_EQ(outcome.server->ok(), server_ok) << (outcome.server->ok() ? "" : outcome.server->error().display());
  EXPECT_EQ(outcome.client->ok(), client_ok) << (outcome.client->ok() ? "" : outcome.client->error().display());
}

TEST(TlsHandshake, ConfigsOfOnePassphraseConnectBothWays) {
  const TlsConfig a = from_passphrase(kGoldenPassphrase);
  const TlsConfig b = from_passphrase(kGoldenPassphrase);
  // Each config has its own node certificate, yet both directions verify because both come from
  // one CA.
  expect_outcome(run_pair(server(a), client(b)), true, true);
  expect_outcome(run_pair(server(b), client(a)), true, true);
}

// The common names of the certificates the peer sent, in order. On the client
// side OpenSSL lists the peer's own certificate first; on the server side it
// keeps that one apart, so it is put first here.
std::vector<std::string> sent_by_peer(const TlsStream& stream, bool server_side) {
  std::vector<std::string> names;
  auto common_name = [](X509* cert) {
    for (const auto& [nid, value] : subject(cert)) {
      if (nid == NID_commonName) return value;
    }
    return std::string();
  };
  SSL* ssl = stream.native_handle();
  // Only on the server side is the peer's own certificate fetched separately.
  if (server_side) {
    if (X509* own = SSL_get0_peer_certificate(ssl)) names.push_back(common_name(own));
  }
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) names.push_back(common_name(sk_X509_value(chain, i)));
  return names;
}

// Each side presents its node certificate alone; the CA, the trust anchor
// each side derives for itself, never travels. Both sides still verify.
TEST(TlsHandshake, OnlyTheNodeCertificateIsSent) {
  const TlsConfig a = from_passphrase(kGoldenPassphrase);
  const TlsConfig b = from_passphrase(kGoldenPassphrase);
  std::vector<std::string> seen_by_server;
  std::vector<std::string> seen_by_client;
  const Side serving = [&](tcp::socket socket) -> asio::awaitable<Result<void>> {
    auto stream = co_await tls_accept(a, std::move(socket));
    if (!stream.ok()) co_return std::move(stream).error();
    seen_by_server = sent_by_peer(*stream, true);
    auto ec = co_await stream->write(asio::buffer("k", 1));
    if (ec) co_return RuntimeError::io_error(ec.message());
    co_return Result<void>();
  };
  const Side connecting = [&](tcp::socket socket) -> asio::awaitable<Result<void>> {
    auto stream = co_await tls_connect(b, std::move(socket));
    if (!stream.ok()) co_return std::move(stream).error();
    seen_by_client = sent_by_peer(*stream, false);
    co_return co_await read_one_byte(*stream);
  };
  expect_outcome(run_pair(serving, connecting), true, true);
  // Exactly one certificate arrives each way, and it is a node certificate, not the CA.
  ASSERT_EQ(seen_by_server.size(), 1u);
  EXPECT_TRUE(seen_by_server[0].starts_with(std::string(kNodeNamePrefix) + " ")) << seen_by_server[0];
  ASSERT_EQ(seen_by_client.size(), 1u);
  EXPECT_TRUE(seen_by_client[0].starts_with(std::string(kNodeNamePrefix) + " ")) << seen_by_client[0];
}

TEST(TlsHandshake, ConfigsOfDifferentPassphrasesRefuseEachOther) {
  const TlsConfig a = from_passphrase(kGoldenPassphrase);
  const TlsConfig c = from_passphrase("another passphrase");
  // Each pair runs both ways round: server of one passphrase, client of the other, then swapped.
  for (const auto& [srv, cli] : {std::pair(&a, &c), std::pair(&c, &a)}) {
    const auto outcome = run_pair(server(*srv), client(*cli));
    expect_outcome(outcome, false, false);
    // The client refuses the server's certificate; the server sees the client's alert.
    EXPECT_TRUE(outcome.client->error().is(RuntimeErrorKind::TlsError)) << outcome.client->error().display();
    EXPECT_TRUE(outcome.server->error().is(RuntimeErrorKind::TlsError));
  }
}

TEST(TlsHandshake, ServerRefusesClientsWithoutACertificateOfTheCa) {
  const TlsConfig a = from_passphrase(kGoldenPassphrase);
  const TlsConfig c = from_passphrase("another passphrase");
  // No certificate at all, then one signed by another CA; neither client checks the server.
  for (const TlsConfig* presenting : {static_cast<const TlsConfig*>(nullptr), &c}) {
    // The server's certificate check on the client is what refuses both clients.
    const auto outcome = run_pair(server(a), std::bind_front(unchecked_client, unchecked_context(presenting)));
    expect_outcome(outcome, false, false);
    EXPECT_TRUE(outcome.server->error().is(RuntimeErrorKind::TlsError)) << outcome.server->error().display();
  }
  // The same unchecked client with a certificate of the CA is let in.
  expect_outcome(run_pair(server(a), std::bind_front(unchecked_client, unchecked_context(&a))), true, true);
}

TEST(TlsHandshake, ClientRefusesAServerCertificateForAnotherName) {
  const std::time_t now = std::time(nullptr);
  // Same CA and valid dates, but a name other than kTlsServerName, so only the client's hostname
  // check can refuse it.
  const TlsConfig other_name = with_node_certificate("other.korvane.internal", now, now + 86400);
  const auto outcome = run_pair(server(other_name), client(from_passphrase(kGoldenPassphrase)));
  expect_outcome(outcome, false, false);
  EXPECT_NE(outcome.client->error().display().find("hostname mismatch"), std::string::npos)
      << outcome.client->error().display();
}

TEST(TlsHandshake, NodeCertificateDatesAreStillChecked) {
  const std::time_t now = std::time(nullptr);
  const TlsConfig good = from_passphrase(kGoldenPassphrase);
  // One certificate expired ten days ago, the other becomes valid in ten days; both are signed by
  // the golden CA.
  const TlsConfig expired = with_node_certificate(kTlsServerName, now - 20 * 86400, now - 10 * 86400);
  const TlsConfig future = with_node_certificate(kTlsServerName, now + 10 * 86400, now + 20 * 86400);
  // Matches the verification text for either date failure.
  const auto refused_for_dates = [](const Result<void>& side) {
    const std::string text = side.ok() ? "" : side.error().display();
    return text.find("expired") != std::string::npos || text.find("not yet valid") != std::string::npos;
  };
  for (const TlsConfig* bad : {&expired, &future}) {
    // As server: the client refuses it.
    auto outcome = run_pair(server(*bad), client(good));
    expect_outcome(outcome, false, false);
    EXPECT_TRUE(refused_for_dates(*outcome.client)) << outcome.client->error().display();
    // As client: the server refuses it.
    outcome = run_pair(server(good), client(*bad));
    expect_outcome(outcome, false, false);
    EXPECT_TRUE(refused_for_dates(*outcome.server)) << outcome.server->error().display();
  }
}

TEST(TlsHandshake, ServerRefusesAPeerWithoutTls) {
  // plain_client fails because the server ends the connection instead of sending a byte.
  const auto outcome = run_pair(server(from_passphrase(kGoldenPassphrase)), plain_client);
  expect_outcome(outcome, false, false);
  EXPECT_TRUE(outcome.server->error().is(RuntimeErrorKind::TlsError));
}

// ---- Moving bytes ----

// Megabytes both ways at once, in pieces of uneven sizes, so that neither TLS
// records nor the stream's buffers ever line up with what is written or read;
// then the end of the stream as the reader sees it.

constexpr std::size_t kBulk = 2 * 1024 * 1024;

// Mixes the index, its 64 KiB block (i >> 16) and a per-direction seed, so a dropped, reordered or
// cross-direction byte mismatches. With seed 1, index 0 gives 1 and index 65536 gives 2.
std::uint8_t pattern(std::size_t i, std::uint8_t seed) {
  return static_cast<std::uint8_t>(i * 131 + (i >> 16) + seed);
}

// These overloads give send_bulk and receive_bulk one interface over both stream types.
asio::awaitable<boost::system::error_code> write_all(TlsStream& stream, asio::const_buffer buffer) {
  co_return co_await stream.write(buffer);
}

asio::awaitable<boost::system::error_code> write_all(AsioTlsStream& stream, asio::const_buffer buffer) {
  auto [ec, n] = co_await asio::async_write(stream, buffer, asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(TlsStream& stream,
                                                                             asio::mutable_buffer buffer) {
  co_return co_await stream.read_some(buffer);
}

asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(AsioTlsStream& stream,
                                                                             asio::mutable_buffer buffer) {
  auto [ec, n] = co_await stream.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
  co_return std::pair(ec, n);
}

template <class Stream>
asio::awaitable<Result<void>> send_bulk(Stream& stream, std::uint8_t seed) {
  std::vector<std::uint8_t> piece;
  std::size_t sent = 0;
  // 1, 8, 57, 400, 2801, 19608, 137257, ... bytes: tiny writes, and writes of
  // more than a socket call moves.
  for (std::size_t size = 1; sent < kBulk; size = size * 7 % 200'003 + 1) {
    // The last piece is clipped to what remains of kBulk.
    const std::size_t n = std::min(size, kBulk - sent);
    piece.resize(n);
    for (std::size_t i = 0; i < n; ++i) piece[i] = pattern(sent + i, seed);
    const auto ec = co_await write_all(stream, asio::buffer(piece));
    if (ec) co_return RuntimeError::io_error(fmt::format("write at {}: {}", sent, ec.message()));
    sent += n;
  }
  co_return Result<void>();
}

template <class Stream>
asio::awaitable<Result<void>> receive_bulk(Stream& stream, std::uint8_t seed) {
  // An odd buffer size, so reads do not align with the writes.
  std::vector<std::uint8_t> buffer(50'001);
  std::size_t received = 0;
  while (received < kBulk) {
    auto [ec, n] = co_await read_some(stream, asio::buffer(buffer));
    if (ec) co_return RuntimeError::io_error(fmt::format("read at {}: {}", received, ec.message()));
    for (std::size_t i = 0; i < n; ++i) {
      // A byte beyond kBulk also counts as wrong.
      if (buffer[i] != pattern(received + i, seed) || received + i >= kBulk) {
        co_return RuntimeError::other(fmt::format("wrong byte at {}", received + i));
      }
    }
    received += n;
  }
  co_return Result<void>();
}

template <class Stream>
asio::awaitable<Result<void>> exchange_bulk(Stream& stream, std::uint8_t send_seed, std::uint8_t receive_seed) {
  using namespace asio::experimental::awaitable_operators;
  // Runs the send and the receive at the same time on one stream. Both return Results rather than
  // throwing, so each runs to its own end.
  auto [sent, received] = co_await (send_bulk(stream, send_seed) && receive_bulk(stream, receive_seed));
  // A send error is reported ahead of a receive error.
  if (!sent.ok()) co_return std::move(sent);
  co_return std::move(received);
}

// The server's side: the exchange, then one more read, which must find the end
// the client made and nothing else.
asio::awaitable<Result<void>> serve_bulk(TlsConfig config, boost::system::error_code expected_end, tcp::socket socket) {
  auto stream = co_await tls_accept(std::move(config), std::move(socket));
  if (!stream.ok()) co_return std::move(stream).error();
  auto exchanged = co_await exchange_bulk(*stream, 1, 2);
  if (!exchanged.ok()) co_return exchanged;
  char byte = 0;
  auto [ec, n] = co_await stream->read_some(asio::buffer(&byte, 1));
  // Any end other than the expected one fails, with the error text and byte count given.
  if (ec != expected_end) co_return RuntimeError::other(fmt::format("ended with \"{}\", n {}", ec.message(), n));
  co_return Result<void>();
}

// Ends by closing the socket, without a TLS goodbye, as connections do.
asio::awaitable<Result<void>> bulk_client(TlsConfig config, tcp::socket socket) {
  auto stream = co_await tls_connect(std::move(config), std::move(socket));
  if (!stream.ok()) co_return std::move(stream).error();
  auto exchanged = co_await exchange_bulk(*stream, 2, 1);
  // close() without a TLS shutdown, so the server's last read should see stream_truncated.
  stream->close();
  co_return exchanged;
}

// asio's own TLS stream as the client; ends with close_notify.
asio::awaitable<Result<void>> asio_bulk_client(std::shared_ptr<ssl::context> context, tcp::socket socket) {
  AsioTlsStream stream(std::move(socket), *context);
  auto [ec] = co_await stream.async_handshake(AsioTlsStream::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return RuntimeError::tls_error(ec.message());
  auto exchanged = co_await exchange_bulk(stream, 2, 1);
  // Sends close_notify, then waits for the server's, which never comes: the
  // server closes its socket instead.
  co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
  // The shutdown's own error is discarded; only the exchange decides the result.
  co_return exchanged;
}

TEST(TlsStream, CarriesMegabytesBothWaysAndReportsHowThePeerEnded) {
  const TlsConfig config = from_passphrase(kGoldenPassphrase);
  // Closed without a goodbye: truncated; after close_notify: the end of the stream.
  expect_outcome(
      run_pair(std::bind_front(serve_bulk, config, ssl::error::stream_truncated), std::bind_front(bulk_client, config)),
      true, true);
  // asio's client sends close_notify, so here the server's last read should see eof.
  expect_outcome(run_pair(std::bind_front(serve_bulk, config, asio::error::eof),
                          std::bind_front(asio_bulk_client, unchecked_context(&config))),
                 true, true);
}

}  // namespace
}  // namespace korvane::transport::http2
