/*
 * Tests the error types and Result. For each RuntimeError kind it checks the position in the enum,
 * the kind name, the display text and the prefix the KorvaneError wrapper adds. For each
 * ActorError variant it checks the display and JSON forms. It also checks that Result holds either
 * a value or an error, with a default Result<void> meaning success.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/result.hpp"

namespace korvane {
namespace {

// One row per runtime kind: the error, its expected kind_name and its display text.
struct DisplayCase {
  RuntimeError error;
  std::string_view kind_name;
  std::string_view display;
};

TEST(RuntimeErrorTest, EveryKindHasItsNameAndTemplate) {
  const DisplayCase cases[] = {
      {RuntimeError::actor_not_found("a"), "actor_not_found", "Actor not found: a"},
      {RuntimeError::actor_already_exists("a"), "actor_already_exists", "Actor already exists: a"},
      {RuntimeError::actor_not_local("a"), "actor_not_local", "Actor is not local: a"},
      {RuntimeError::actor_stopped("a"), "actor_stopped", "Actor stopped: a"},
      {RuntimeError::mailbox_full("a"), "actor_mailbox_full", "Actor mailbox full: a"},
      {RuntimeError::invalid_actor_path("r"), "invalid_actor_path", "Invalid actor path: r"},
      {RuntimeError::message_type_mismatch("x", "y"), "message_type_mismatch",
       "Message type mismatch: expected x, got y"},
      {RuntimeError::spawn_failed("r"), "actor_spawn_failed", "Failed to spawn actor: r"},
      {RuntimeError::connection_failed("1.2.3.4:5", "refused"), "connection_failed",
       "Connection failed to 1.2.3.4:5: refused"},
      {RuntimeError::connection_closed("r"), "connection_closed", "Connection closed: r"},
      {RuntimeError::request_timeout(30000), "request_timeout", "Request timeout after 30000ms"},
      {RuntimeError::invalid_response("r"), "invalid_response", "Invalid response: r"},
      {RuntimeError::tls_error("r"), "tls_error", "TLS error: r"},
      {RuntimeError::protocol_error("r"), "protocol_error", "Protocol error: r"},
      {RuntimeError::cluster_not_initialized(), "cluster_not_initialized", "Cluster not initialized"},
      {RuntimeError::node_not_found("n"), "node_not_found", "Node not found: n"},
      {RuntimeError::named_actor_not_found("a/b"), "named_actor_not_found", "Named actor not found: a/b"},
      {RuntimeError::no_healthy_instances("a/b"), "no_healthy_instances", "No healthy instances for: a/b"},
      {RuntimeError::cluster_join_failed("r"), "join_failed", "Failed to join cluster: r"},
      {RuntimeError::gossip_error("r"), "gossip_error", "Gossip error: r"},
      {RuntimeError::invalid_config("mailbox_capacity", "0", "must be positive"), "invalid_config_value",
       "Invalid configuration: mailbox_capacity = 0 (must be positive)"},
      {RuntimeError::missing_config("s"), "missing_required_config", "Missing required configuration: s"},
      {RuntimeError::conflicting_config("d"), "conflicting_config", "Conflicting configuration: d"},
      {RuntimeError::invalid_address("x:y", "bad port"), "invalid_address", "Invalid address 'x:y': bad port"},
      {RuntimeError::io_error("r"), "io_error", "I/O error: r"},
      {RuntimeError::serialization_error("r"), "serialization_error", "Serialization error: r"},
      {RuntimeError::other("boom"), "other", "boom"},
  };
  // The count must match before the loop, because each row's index is compared with its kind's
  // enum value.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kRuntimeErrorKindCount));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The table must follow enum order: for example cases[10], request_timeout, must have kind()
    // equal to 10.
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i) << c.display;
    EXPECT_EQ(c.error.kind_name(), c.kind_name);
    EXPECT_EQ(c.error.display(), c.display);
    // The wrapper prefixes "Runtime error: ", so for example "boom" is shown as "Runtime error:
    // boom".
    EXPECT_EQ(KorvaneError(c.error).display(), "Runtime error: " + std::string(c.display));
    // Only indices 0 to 4, actor_not_found through actor_mailbox_full, carry an actor name, so
    // reordering the table or the enum breaks this check.
    EXPECT_EQ(c.error.actor_name().has_value(), i <= 4) << c.display;
  }
}

TEST(ActorErrorTest, DisplayAndJsonForm) {
  const ActorError business{BusinessError{404, "missing", "id 7"}};
  EXPECT_EQ(KorvaneError(business).display(), "Actor error: Business error [404]: missing");
  EXPECT_EQ(business.to_json_string(), R"({"code":404,"details":"id 7","message":"missing","type":"business"})");
  // With no details, to_json_string writes "details":null. The error report, by contrast, leaves
  // the key out.
  EXPECT_EQ(ActorError(BusinessError{1, "m", std::nullopt}).to_json_string(),
            R"({"code":1,"details":null,"message":"m","type":"business"})");

  const ActorError timeout{TimeoutError{"fetch", 1500}};
  // Only the KorvaneError wrapper adds "Actor error: ". ActorError::display on its own gives the
  // inner text, as the system and unsupported cases below show.
  EXPECT_EQ(KorvaneError(timeout).display(), "Actor error: Timeout: operation 'fetch' timed out after 1500ms");
  EXPECT_EQ(timeout.to_json_string(), R"({"duration_ms":1500,"operation":"fetch","type":"timeout"})");

  const ActorError system{SystemError{"disk", true}};
  EXPECT_EQ(system.display(), "System error: disk");
  EXPECT_EQ(system.to_json_string(), R"({"error":"disk","recoverable":true,"type":"system"})");

  const ActorError unsupported{UnsupportedError{"fly"}};
  EXPECT_EQ(unsupported.display(), "Unsupported operation: fly");
  EXPECT_EQ(unsupported.to_json_string(), R"({"operation":"fly","type":"unsupported"})");
}

TEST(ResultTest, CarriesValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  // An error converts implicitly into a failed Result, and is() compares the runtime kind.
  Result<int> failed = RuntimeError::other("no");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().is(RuntimeErrorKind::Other));
  // A default-constructed Result<void> counts as success.
  Result<void> done;
  EXPECT_TRUE(done.ok());
  // An ActorError converts too, and is_actor() tells it apart from a runtime error.
  Result<void> refused = ActorError(UnsupportedError{"x"});
  EXPECT_TRUE(refused.error().is_actor());
}

}  // namespace
}  // namespace korvane
