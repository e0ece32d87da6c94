/*
 * Builds the library's error values and their external texts. Each runtime kind has a row in a
 * table giving its snake_case name and an fmt template, and display fills that template from the
 * payload texts or, for timeouts, from the milliseconds. Actor errors are a variant of four
 * structs, rendered as text or as JSON tagged by type. KorvaneError wraps either family and adds a
 * family prefix to the display. The stream operators write the same display text.
 */
#include "core/error.hpp"

#include <ostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace korvane {
namespace {

// The number of {} fields in format must equal the number of arguments display passes for that
// kind, or formatting fails at run time.
struct KindInfo {
  std::string_view name;
  std::string_view format;
};

// Indexed by RuntimeErrorKind.
constexpr std::array<KindInfo, kRuntimeErrorKindCount> kKinds{{
    {"actor_not_found", "Actor not found: {}"},
    {"actor_already_exists", "Actor already exists: {}"},
    {"actor_not_local", "Actor is not local: {}"},
    {"actor_stopped", "Actor stopped: {}"},
    {"actor_mailbox_full", "Actor mailbox full: {}"},
    {"invalid_actor_path", "Invalid actor path: {}"},
    {"message_type_mismatch", "Message type mismatch: expected {}, got {}"},
    {"actor_spawn_failed", "Failed to spawn actor: {}"},
    {"connection_failed", "Connection failed to {}: {}"},
    {"connection_closed", "Connection closed: {}"},
    {"request_timeout", "Request timeout after {}ms"},
    {"invalid_response", "Invalid response: {}"},
    {"tls_error", "TLS error: {}"},
    {"protocol_error", "Protocol error: {}"},
    {"cluster_not_initialized", "Cluster not initialized"},
    {"node_not_found", "Node not found: {}"},
    {"named_actor_not_found", "Named actor not found: {}"},
    {"no_healthy_instances", "No healthy instances for: {}"},
    {"join_failed", "Failed to join cluster: {}"},
    {"gossip_error", "Gossip error: {}"},
    {"invalid_config_value", "Invalid configuration: {} = {} ({})"},
    {"missing_required_config", "Missing required configuration: {}"},
    {"conflicting_config", "Conflicting configuration: {}"},
    {"invalid_address", "Invalid address '{}': {}"},
    {"io_error", "I/O error: {}"},
    {"serialization_error", "Serialization error: {}"},
    {"other", "{}"},
}};

// Indexes by the enum's underlying value, so the table must follow the enum's numbering:
// ActorNotFound is row 0 and Other row 26.
const KindInfo& info(RuntimeErrorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

}  // namespace

// Slots a kind does not use stay empty strings; text(i) returns them, and the defaulted equality
// compares them too.
RuntimeError::RuntimeError(RuntimeErrorKind kind, std::string a, std::string b, std::string c)
    : kind_(kind), texts_{std::move(a), std::move(b), std::move(c)} {}

using K = RuntimeErrorKind;
RuntimeError RuntimeError::actor_not_found(std::string n) { return {K::ActorNotFound, std::move(n)}; }
RuntimeError RuntimeError::actor_already_exists(std::string n) { return {K::ActorAlreadyExists, std::move(n)}; }
RuntimeError RuntimeError::actor_not_local(std::string n) { return {K::ActorNotLocal, std::move(n)}; }
RuntimeError RuntimeError::actor_stopped(std::string n) { return {K::ActorStopped, std::move(n)}; }
RuntimeError RuntimeError::mailbox_full(std::string n) { return {K::MailboxFull, std::move(n)}; }
RuntimeError RuntimeError::invalid_actor_path(std::string r) { return {K::InvalidActorPath, std::move(r)}; }
RuntimeError RuntimeError::message_type_mismatch(std::string expected, std::string received) {
  return {K::MessageTypeMismatch, std::move(expected), std::move(received)};
}
RuntimeError RuntimeError::spawn_failed(std::string r) { return {K::SpawnFailed, std::move(r)}; }
RuntimeError RuntimeError::connection_failed(std::string addr, std::string reason) {
  return {K::ConnectionFailed, std::move(addr), std::move(reason)};
}
RuntimeError RuntimeError::connection_closed(std::string r) { return {K::ConnectionClosed, std::move(r)}; }
RuntimeError RuntimeError::request_timeout(std::uint64_t millis) {
  // The texts stay empty and the number is kept apart, so display formats it as an integer: 1500
  // gives "Request timeout after 1500ms".
  RuntimeError e{K::RequestTimeout};
  e.millis_ = millis;
  return e;
}
RuntimeError RuntimeError::invalid_response(std::string r) { return {K::InvalidResponse, std::move(r)}; }
RuntimeError RuntimeError::tls_error(std::string r) { return {K::TlsError, std::move(r)}; }
RuntimeError RuntimeError::protocol_error(std::string r) { return {K::ProtocolError, std::move(r)}; }
RuntimeError RuntimeError::cluster_not_initialized() { return {K::ClusterNotInitialized}; }
RuntimeError RuntimeError::node_not_found(std::string n) { return {K::NodeNotFound, std::move(n)}; }
RuntimeError RuntimeError::named_actor_not_found(std::string p) { return {K::NamedActorNotFound, std::move(p)}; }
RuntimeError RuntimeError::no_healthy_instances(std::string p) { return {K::NoHealthyInstances, std::move(p)}; }
RuntimeError RuntimeError::cluster_join_failed(std::string r) { return {K::ClusterJoinFailed, std::move(r)}; }
RuntimeError RuntimeError::gossip_error(std::string r) { return {K::GossipError, std::move(r)}; }
RuntimeError RuntimeError::invalid_config(std::string setting, std::string value, std::string reason) {
  return {K::InvalidConfig, std::move(setting), std::move(value), std::move(reason)};
}
RuntimeError RuntimeError::missing_config(std::string s) { return {K::MissingConfig, std::move(s)}; }
RuntimeError RuntimeError::conflicting_config(std::string d) { return {K::ConflictingConfig, std::move(d)}; }
RuntimeError RuntimeError::invalid_address(std::string addr, std::string reason) {
  return {K::InvalidAddress, std::move(addr), std::move(reason)};
}
RuntimeError RuntimeError::io_error(std::string r) { return {K::IoError, std::move(r)}; }
RuntimeError RuntimeError::serialization_error(std::string r) { return {K::SerializationError, std::move(r)}; }
RuntimeError RuntimeError::other(std::string t) { return {K::Other, std::move(t)}; }

std::string_view kind_name(RuntimeErrorKind kind) noexcept { return info(kind).name; }

std::string_view RuntimeError::kind_name() const noexcept { return info(kind_).name; }

// Chooses how many arguments to pass by kind, because templates wrapped in fmt::runtime are
// checked only when formatted; every one-text kind takes the default branch.
std::string RuntimeError::display() const {
  const auto fmt_text = info(kind_).format;
  switch (kind_) {
    case K::RequestTimeout:
      return fmt::format(fmt::runtime(fmt_text), millis_);
    case K::ClusterNotInitialized:
      // This template has no fields, so it is returned as it stands.
      return std::string(fmt_text);
    case K::MessageTypeMismatch:
    case K::ConnectionFailed:
    case K::InvalidAddress:
      // The three two-text kinds: connection_failed("h:1", "refused") gives "Connection failed to
      // h:1: refused".
      return fmt::format(fmt::runtime(fmt_text), texts_[0], texts_[1]);
    case K::InvalidConfig:
      // The only three-text kind: setting, value, then reason inside the parentheses.
      return fmt::format(fmt::runtime(fmt_text), texts_[0], texts_[1], texts_[2]);
    case K::Other:
      // The template is a lone {}, so the text itself is the result and no formatting pass is
      // needed.
      return texts_[0];
    default:
      return fmt::format(fmt::runtime(fmt_text), texts_[0]);
  }
}

std::optional<std::string_view> RuntimeError::actor_name() const noexcept {
  // Depends on the enum order: the first five kinds, ActorNotFound through MailboxFull, carry an
  // actor name as their first text; any later kind yields nullopt even when it has a text.
  if (static_cast<int>(kind_) <= static_cast<int>(K::MailboxFull)) return texts_[0];
  return std::nullopt;
}

namespace {
// Joins the lambdas into one visitor, so std::visit calls the overload for the alternative held.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace

std::string_view ActorError::type_name() const noexcept {
  static constexpr std::array<std::string_view, 4> kNames{"business", "system", "timeout", "unsupported"};
  // The names follow the Variant's order of alternatives, so index 0, BusinessError, maps to
  // "business".
  return kNames[v_.index()];
}

std::string ActorError::display() const {
  return std::visit(
      Overloaded{
          [](const BusinessError& e) { return fmt::format("Business error [{}]: {}", e.code, e.message); },
          [](const SystemError& e) { return fmt::format("System error: {}", e.error); },
          [](const TimeoutError& e) {
            // A TimeoutError for "fetch" of 250 gives "Timeout: operation 'fetch' timed out after
            // 250ms".
            return fmt::format("Timeout: operation '{}' timed out after {}ms", e.operation, e.duration_ms);
          },
          [](const UnsupportedError& e) { return fmt::format("Unsupported operation: {}", e.operation); },
      },
      v_);
}

nlohmann::json ActorError::to_json() const {
  // An nlohmann::json object keeps its keys sorted, which gives the ascending key order whatever
  // order they are set in.
  nlohmann::json j = nlohmann::json::object();
  std::visit(Overloaded{
                 [&](const BusinessError& e) {
                   j["code"] = e.code;
                   j["message"] = e.message;
                   // Absent details are written as null, so a business error always has the key.
                   j["details"] = e.details ? nlohmann::json(*e.details) : nlohmann::json(nullptr);
                 },
                 [&](const SystemError& e) {
                   j["error"] = e.error;
                   j["recoverable"] = e.recoverable;
                 },
                 [&](const TimeoutError& e) {
                   j["operation"] = e.operation;
                   j["duration_ms"] = e.duration_ms;
                 },
                 [&](const UnsupportedError& e) { j["operation"] = e.operation; },
             },
             v_);
  // Set after the visit; a timeout gives keys duration_ms, operation and type, in that order.
  j["type"] = type_name();
  return j;
}

std::string ActorError::to_json_string() const { return to_json().dump(); }

std::string KorvaneError::display() const {
  if (is_runtime()) return "Runtime error: " + runtime().display();
  // The runtime prefix is written inline; the actor prefix comes from the shared constant.
  return std::string(kActorErrorPrefix) + actor().display();
}

std::string KorvaneError::inner_display() const {
  // Drops only the family prefix; an actor error's own text still begins with its category, such
  // as "System error: ".
  return is_runtime() ? runtime().display() : actor().display();
}

// Each operator streams display(), so a KorvaneError is written with its family prefix.
std::ostream& operator<<(std::ostream& os, const RuntimeError& e) { return os << e.display(); }
std::ostream& operator<<(std::ostream& os, const ActorError& e) { return os << e.display(); }
std::ostream& operator<<(std::ostream& os, const KorvaneError& e) { return os << e.display(); }

}  // namespace korvane
