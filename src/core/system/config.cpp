/*
 * Builds the TLS part of a configuration from a shared passphrase, consuming the configuration and
 * returning it on success.
 */
#include "core/system/config.hpp"

namespace korvane::system {

Result<SystemConfig> SystemConfig::with_tls(std::string_view passphrase) && {
  auto tls = transport::http2::TlsConfig::from_passphrase(passphrase);
  if (!tls) return RuntimeError::other(tls.error().display());
  http2_config.tls = std::move(tls).value();
  return std::move(*this);
}

}  // namespace korvane::system
