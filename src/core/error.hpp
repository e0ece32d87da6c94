// The library's one error value. Display texts are part of the external interface:
// they travel in HTTP bodies, stream error frames and errors raised into Python.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

namespace korvane {

// Numbered 0..26; the numbering is stable.
enum class RuntimeErrorKind : std::uint8_t {
  ActorNotFound,
  ActorAlreadyExists,
  ActorNotLocal,
  ActorStopped,
  MailboxFull,
  InvalidActorPath,
  MessageTypeMismatch,
  SpawnFailed,
  ConnectionFailed,
  ConnectionClosed,
  RequestTimeout,
  InvalidResponse,
  TlsError,
  ProtocolError,
  ClusterNotInitialized,
  NodeNotFound,
  NamedActorNotFound,
  NoHealthyInstances,
  ClusterJoinFailed,
  GossipError,
  InvalidConfig,
  MissingConfig,
  ConflictingConfig,
  InvalidAddress,
  IoError,
  SerializationError,
  Other,
};

inline constexpr int kRuntimeErrorKindCount = 27;

// A failure of the runtime itself. Text payloads are kept in order; RequestTimeout
// carries its milliseconds as a number.
class RuntimeError {
 public:
  static RuntimeError actor_not_found(std::string name);
  static RuntimeError actor_already_exists(std::string name);
  static RuntimeError actor_not_local(std::string name);
  static RuntimeError actor_stopped(std::string name);
  static RuntimeError mailbox_full(std::string name);
  static RuntimeError invalid_actor_path(std::string reason);
  static RuntimeError message_type_mismatch(std::string expected, std::string received);
  static RuntimeError spawn_failed(std::string reason);
  static RuntimeError connection_failed(std::string addr, std::string reason);
  static RuntimeError connection_closed(std::string reason);
  static RuntimeError request_timeout(std::uint64_t millis);
  static RuntimeError invalid_response(std::string reason);
  static RuntimeError tls_error(std::string reason);
  static RuntimeError protocol_error(std::string reason);
  static RuntimeError cluster_not_initialized();
  static RuntimeError node_not_found(std::string node);
  static RuntimeError named_actor_not_found(std::string path);
  static RuntimeError no_healthy_instances(std::string path);
  static RuntimeError cluster_join_failed(std::string reason);
  static RuntimeError gossip_error(std::string reason);
  static RuntimeError invalid_config(std::string setting, std::string value, std::string reason);
  static RuntimeError missing_config(std::string setting);
  static RuntimeError conflicting_config(std::string description);
  static RuntimeError invalid_address(std::string addr, std::string reason);
  static RuntimeError io_error(std::string reason);
  static RuntimeError serialization_error(std::string reason);
  static RuntimeError other(std::string text);

  RuntimeErrorKind kind() const noexcept { return kind_; }
  // The snake_case name that identifies the kind outside the process.
  std::string_view kind_name() const noexcept;
  // The kind's template filled from the payload.
  std::string display() const;
  // Payload text number i (0-based), empty when the kind has fewer.
  const std::string& text(std::size_t i) const { return texts_.at(i); }
  std::uint64_t millis() const noexcept { return millis_; }
  // The actor name carried by the first five kinds.
  std::optional<std::string_view> actor_name() const noexcept;

  friend bool operator==(const RuntimeError&, const RuntimeError&) = default;

 private:
  RuntimeError(RuntimeErrorKind kind, std::string a = {}, std::string b = {}, std::string c = {});

  RuntimeErrorKind kind_;
  std::array<std::string, 3> texts_;
  std::uint64_t millis_ = 0;
};

std::string_view kind_name(RuntimeErrorKind kind) noexcept;

// Failures that actor code reports in its own terms.
struct BusinessError {
  std::uint32_t code = 0;
  std::string message;
  std::optional<std::string> details;
  friend bool operator==(const BusinessError&, const BusinessError&) = default;
};
struct SystemError {
  std::string error;
  bool recoverable = false;
  friend bool operator==(const SystemError&, const SystemError&) = default;
};
struct TimeoutError {
  std::string operation;
  std::uint64_t duration_ms = 0;
  friend bool operator==(const TimeoutError&, const TimeoutError&) = default;
};
struct UnsupportedError {
  std::string operation;
  friend bool operator==(const UnsupportedError&, const UnsupportedError&) = default;
};

class ActorError {
 public:
  using Variant = std::variant<BusinessError, SystemError, TimeoutError, UnsupportedError>;

  ActorError(BusinessError e) : v_(std::move(e)) {}
  ActorError(SystemError e) : v_(std::move(e)) {}
  ActorError(TimeoutError e) : v_(std::move(e)) {}
  ActorError(UnsupportedError e) : v_(std::move(e)) {}

  const Variant& variant() const noexcept { return v_; }
  // "business", "system", "timeout" or "unsupported".
  std::string_view type_name() const noexcept;
  std::string display() const;
  // Tagged by "type", keys in ascending order.
  nlohmann::json to_json() const;
  std::string to_json_string() const;

  friend bool operator==(const ActorError&, const ActorError&) = default;

 private:
  Variant v_;
};

// The leading text of every actor error's display.
inline constexpr std::string_view kActorErrorPrefix = "Actor error: ";

class KorvaneError {
 public:
  KorvaneError(RuntimeError e) : v_(std::move(e)) {}  // NOLINT: implicit by design
  KorvaneError(ActorError e) : v_(std::move(e)) {}

  bool is_runtime() const noexcept { return v_.index() == 0; }
  bool is_actor() const noexcept { return v_.index() == 1; }
  const RuntimeError& runtime() const { return std::get<0>(v_); }
  const ActorError& actor() const { return std::get<1>(v_); }
  // True for a runtime error of the given kind.
  bool is(RuntimeErrorKind kind) const noexcept {
    return is_runtime() && std::get<0>(v_).kind() == kind;
  }

  // "Runtime error: {}" or "Actor error: {}".
  std::string display() const;
  // The inner error's own display, without the family prefix.
  std::string inner_display() const;

  friend bool operator==(const KorvaneError&, const KorvaneError&) = default;

 private:
  std::variant<RuntimeError, ActorError> v_;
};

std::ostream& operator<<(std::ostream& os, const RuntimeError& e);
std::ostream& operator<<(std::ostream& os, const ActorError& e);
std::ostream& operator<<(std::ostream& os, const KorvaneError& e);

}  // namespace korvane
