/*
 * Checks the JSON error report built from a KorvaneError. Each runtime kind gives a compact object
 * with sorted keys: category, kind, message, and an actor_name that holds the given name for the
 * first five kinds and null for the rest. Actor errors instead nest their own object under
 * "error", tagged by type. Text that is not valid UTF-8 is replaced inside the report rather than
 * making the report fail.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error_report.hpp"

namespace korvane {
namespace {

// Every kind, with the name it carries (or not) and its message.
TEST(ErrorReportTest, RuntimeErrorsOfEveryKind) {
  // Pairs a runtime error with the kind string the report must show, and says whether actor_name
  // must hold the "w" given to the factory.
  struct Case {
    RuntimeError error;
    const char* kind;
    bool carries_name;
  };
  const Case cases[] = {
      {RuntimeError::actor_not_found("w"), "actor_not_found", true},
      {RuntimeError::actor_already_exists("w"), "actor_already_exists", true},
      {RuntimeError::actor_not_local("w"), "actor_not_local", true},
      {RuntimeError::actor_stopped("w"), "actor_stopped", true},
      {RuntimeError::mailbox_full("w"), "actor_mailbox_full", true},
      {RuntimeError::invalid_actor_path("w"), "invalid_actor_path", false},
      {RuntimeError::message_type_mismatch("a", "b"), "message_type_mismatch", false},
      {RuntimeError::spawn_failed("w"), "actor_spawn_failed", false},
      {RuntimeError::connection_failed("1.2.3.4:5", "no"), "connection_failed", false},
      {RuntimeError::connection_closed("w"), "connection_closed", false},
      {RuntimeError::request_timeout(5), "request_timeout", false},
      {RuntimeError::invalid_response("w"), "invalid_response", false},
      {RuntimeError::tls_error("w"), "tls_error", false},
      {RuntimeError::protocol_error("w"), "protocol_error", false},
      {RuntimeError::cluster_not_initialized(), "cluster_not_initialized", false},
      {RuntimeError::node_not_found("w"), "node_not_found", false},
      {RuntimeError::named_actor_not_found("w"), "named_actor_not_found", false},
      {RuntimeError::no_healthy_instances("w"), "no_healthy_instances", false},
      {RuntimeError::cluster_join_failed("w"), "join_failed", false},
      {RuntimeError::gossip_error("w"), "gossip_error", false},
      {RuntimeError::invalid_config("s", "v", "r"), "invalid_config_value", false},
      {RuntimeError::missing_config("w"), "missing_required_config", false},
      {RuntimeError::conflicting_config("w"), "conflicting_config", false},
      {RuntimeError::invalid_address("a", "r"), "invalid_address", false},
      {RuntimeError::io_error("w"), "io_error", false},
      {RuntimeError::serialization_error("w"), "serialization_error", false},
      {RuntimeError::other("free text"), "other", false},
  };
  // Ties the table to kRuntimeErrorKindCount at compile time, so adding a kind without adding a
  // case here stops the build instead of leaving that kind untested.
  static_assert(std::size(cases) == kRuntimeErrorKindCount);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string text = error_report_json(KorvaneError(c.error));
    const auto report = nlohmann::json::parse(text);
    // Parsing and dumping again must give back the same bytes. nlohmann's default dump is compact
    // and writes object keys in sorted order, so this proves the report is written the same way.
    EXPECT_EQ(report.dump(), text);  // compact, keys sorted
    EXPECT_EQ(report["category"], "runtime");
    EXPECT_EQ(report["kind"], c.kind);
    // The message is the inner RuntimeError's display, so it lacks the "Runtime error: " prefix
    // that the KorvaneError wrapper adds.
    EXPECT_EQ(report["message"], c.error.display());
    if (c.carries_name) {
      EXPECT_EQ(report["actor_name"], "w");
    } else {
      // Kinds without a name still write the key, holding null, as the exact texts below show.
      EXPECT_TRUE(report["actor_name"].is_null());
    }
  }
}

// Fixes whole output strings. Actor errors have no actor_name or kind at top level. An absent
// details field is left out entirely. The largest 64-bit duration is written as an unsigned
// integer with no loss.
TEST(ErrorReportTest, ExactTexts) {
  const std::pair<KorvaneError, std::string_view> cases[] = {
      {RuntimeError::actor_not_found("worker"),
       R"({"actor_name":"worker","category":"runtime","kind":"actor_not_found","message":"Actor not found: worker"})"},
      {RuntimeError::cluster_not_initialized(),
       R"({"actor_name":null,"category":"runtime","kind":"cluster_not_initialized","message":"Cluster not initialized"})"},
      {RuntimeError::other("free \"text\" ü"),
       R"({"actor_name":null,"category":"runtime","kind":"other","message":"free \"text\" ü"})"},
      {ActorError(BusinessError{400, "bad", std::nullopt}),
       R"({"category":"actor","error":{"code":400,"message":"bad","type":"business"}})"},
      {ActorError(BusinessError{404, "gone", "why"}),
       R"({"category":"actor","error":{"code":404,"details":"why","message":"gone","type":"business"}})"},
      {ActorError(SystemError{"down", false}),
       R"({"category":"actor","error":{"error":"down","recoverable":false,"type":"system"}})"},
      {ActorError(TimeoutError{"op", 18446744073709551615ULL}),
       R"({"category":"actor","error":{"duration_ms":18446744073709551615,"operation":"op","type":"timeout"}})"},
      {ActorError(UnsupportedError{"op"}), R"({"category":"actor","error":{"operation":"op","type":"unsupported"}})"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(error_report_json(error), expected);
}

// A lone 0xff byte is not valid UTF-8. The report swaps in a fixed replacement sequence and keeps
// the a and b around it, instead of refusing the message.
TEST(ErrorReportTest, TextThatIsNotUtf8IsReplacedNotRefused) {
  const auto text = error_report_json(RuntimeError::other(std::string("a\xff") + "b"));
  // The expected text is split around an ordinary literal because a raw string cannot hold byte
  // escapes.
  EXPECT_EQ(text, R"({"actor_name":null,"category":"runtime","kind":"other","message":"a)" "\xEF\xBF\xBD" R"(b"})");
}

}  // namespace
}  // namespace korvane
