/*
 * Checks decode_system_message, which turns request JSON text into one alternative of the system
 * message variant, and encode_system_response, which writes a response as JSON text. Decoding
 * needs an object with a known, case-exact type member and whatever members that type requires. It
 * refuses duplicate top-level members, trailing text and nesting beyond kMaxRequestDepth, and
 * reports every refusal as a serialization error. Encoded text is compared exactly, so member
 * order and number formatting are fixed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/system_actor/messages.hpp"

namespace korvane::system_actor {
namespace {

// Reduces a result to "ok" or the error's display text, so each case compares against one string.
std::string decode_failure(std::string_view text) {
  auto r = decode_system_message(text);
  return r.ok() ? std::string("ok") : r.error().display();
}

TEST(SystemMessageTest, DecodesEveryVariant) {
  // Trailing whitespace after the object is accepted, unlike other trailing text.
  EXPECT_TRUE(std::holds_alternative<Ping>(decode_system_message(std::string(R"({"type":"Ping"})") + "  \n").value()));
  // Members the variant does not use are ignored.
  EXPECT_TRUE(std::holds_alternative<ListActors>(decode_system_message(R"({"type":"ListActors","x":1})").value()));
  EXPECT_TRUE(std::holds_alternative<GetMetrics>(decode_system_message(R"({"type":"GetMetrics"})").value()));
  EXPECT_TRUE(std::holds_alternative<GetNodeInfo>(decode_system_message(R"({"type":"GetNodeInfo"})").value()));
  EXPECT_TRUE(std::holds_alternative<HealthCheck>(decode_system_message(R"({"type":"HealthCheck"})").value()));
  // Member order does not matter: name may come before type.
  EXPECT_EQ(std::get<StopActor>(decode_system_message(R"({"name":"a","type":"StopActor"})").value()).name, "a");
  EXPECT_EQ(std::get<GetActor>(decode_system_message(R"({"type":"GetActor","name":"b"})").value()).name, "b");

  const auto create = std::get<CreateActor>(decode_system_message(R"({"type":"CreateActor","actor_type":"t","name":"n"})").value());
  EXPECT_EQ(create.actor_type, "t");
  // Without params or public, params is JSON null and is_public is true.
  EXPECT_TRUE(create.params.is_null());
  EXPECT_TRUE(create.is_public);
  const auto create2 = std::get<CreateActor>(
      decode_system_message(R"({"type":"CreateActor","actor_type":"t","name":"n","params":[1],"public":false})").value());
  EXPECT_EQ(create2.params, nlohmann::json::array({1}));
  EXPECT_FALSE(create2.is_public);

  const auto ext = std::get<Extension>(decode_system_message(R"({"type":"Extension","handler":"h","payload":{"k":2}})").value());
  EXPECT_EQ(ext.handler, "h");
  EXPECT_EQ(ext.payload["k"], 2);
}

TEST(SystemMessageTest, RefusesMalformedRequests) {
  // Each entry fails for one reason: lowercase type, unknown type, text after the object, repeated
  // type, missing name, non-boolean public, non-string name, missing payload, no type, a
  // non-object, invalid JSON, and empty input.
  const char* refused[] = {
      R"({"type":"ping"})",
      R"({"type":"Nope"})",
      R"({"type":"Ping"} x)",
      R"({"type":"Ping","type":"Ping"})",
      R"({"type":"CreateActor","actor_type":"t"})",
      R"({"type":"CreateActor","actor_type":"t","name":"n","public":1})",
      R"({"type":"StopActor","name":3})",
      R"({"type":"Extension","handler":"h"})",
      R"({"name":"a"})",
      R"([1])",
      R"(not json)",
      "",
  };
  for (const char* text : refused) {
    const std::string failure = decode_failure(text);
    // rfind(prefix, 0) == 0 checks only that the failure text begins with the serialization
    // prefix.
    EXPECT_EQ(failure.rfind("Runtime error: Serialization error: ", 0), 0u) << text << " -> " << failure;
  }
  // Duplicates inside nested values are not the request's own members.
  EXPECT_EQ(decode_failure(R"({"type":"Extension","handler":"h","payload":{"a":1,"a":2}})"), "ok");
}

// A request whose `member` holds `levels` nested arrays (or objects).
std::string nested_request(std::string_view head, std::string_view member, std::size_t levels, bool objects) {
  // For 2 levels of arrays the tail is ,"member":[[1]]} ; with objects, each level opens with
  // {"k": instead of [.
  std::string text = std::string(head) + ",\"" + std::string(member) + "\":";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? R"({"k":)" : "[";
  text += "1";
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "}" : "]";
  return text + "}";
}

TEST(SystemMessageTest, RefusesNestingBeyondTheLimitAndKeepsWhatFits) {
  struct Case {
    std::string_view head;
    std::string_view member;
  };
  const Case cases[] = {
      {R"({"type":"Extension","handler":"h")", "payload"},
      {R"({"type":"CreateActor","actor_type":"t","name":"n")", "params"},
  };
  const std::string too_deep = "Runtime error: Serialization error: nesting deeper than 512 levels";
  for (const auto& [head, member] : cases) {
    for (const bool objects : {false, true}) {
      // The request object is one level: its member may hold 511 more.
      EXPECT_EQ(decode_failure(nested_request(head, member, kMaxRequestDepth - 1, objects)), "ok") << member;
      // Exactly kMaxRequestDepth levels in the member, plus the request object itself, exceeds the
      // limit by one.
      EXPECT_EQ(decode_failure(nested_request(head, member, kMaxRequestDepth, objects)), too_deep) << member;
      // Far deeper input gets the same message as input just one level too deep.
      EXPECT_EQ(decode_failure(nested_request(head, member, 100'000, objects)), too_deep) << member;
    }
  }
  auto kept = decode_system_message(nested_request(cases[0].head, cases[0].member, 3, false));
  ASSERT_TRUE(kept.ok());
  // A payload within the limit is kept whole, nesting included.
  EXPECT_EQ(std::get<Extension>(kept.value()).payload, nlohmann::json::parse("[[[1]]]"));
}

TEST(SystemMessageTest, ManyMembersAndALateDuplicate) {
  std::string text = R"({"type":"Ping")";
  // 40 000 extra members besides type, and the request is still accepted.
  for (int i = 0; i < 40'000; ++i) text += fmt::format(R"(,"k{}":{})", i, i);
  EXPECT_EQ(decode_failure(text + "}"), "ok");
  // A repeat of the last key at the very end is still caught, and the error names it.
  EXPECT_EQ(decode_failure(text + R"(,"k39999":0})"),
            "Runtime error: Serialization error: duplicate field `k39999`");
}

TEST(SystemResponseTest, EncodesMembersInOrder) {
  // make_u128(0, 255) prints as 255 and make_u128(1, 0) as 18446744073709551616, so the first
  // argument holds the high 64 bits.
  const actor::NodeId node(make_u128(0, 255));
  const actor::ActorId actor(make_u128(1, 0));
  const std::pair<SystemResponse, std::string> cases[] = {
      {response::Ok{}, R"({"type":"Ok"})"},
      {response::Error{"Actor not found: \"x\""}, R"({"type":"Error","message":"Actor not found: \"x\""})"},
      {response::ActorCreated{actor, "n", node, {"a", "b"}},
       R"({"type":"ActorCreated","actor_id":"18446744073709551616","name":"n","node_id":"255","methods":["a","b"]})"},
      {response::ActorList{}, R"({"type":"ActorList","actors":[]})"},
      {response::ActorList{{ActorInfo{"x", actor, "t", 3, {}}, ActorInfo{"y", actor, "u", 4, {{"k", "v"}}}}},
       R"({"type":"ActorList","actors":[{"name":"x","actor_id":18446744073709551616,"actor_type":"t","uptime_secs":3,"metadata":{}},)"
       R"({"name":"y","actor_id":18446744073709551616,"actor_type":"u","uptime_secs":4,"metadata":{"k":"v"}}]})"},
      {ActorInfo{"x", actor, "t", 3, {{"a", "1"}, {"b", "2"}}},
       R"({"type":"ActorInfo","name":"x","actor_id":18446744073709551616,"actor_type":"t","uptime_secs":3,"metadata":{"a":"1","b":"2"}})"},
      {response::Metrics{0, 7, 0, 0, 12},
       R"({"type":"Metrics","actors_count":0,"messages_total":7,"actors_created":0,"actors_stopped":0,"uptime_secs":12})"},
      {response::NodeInfo{node, "127.0.0.1:8080", 5}, R"({"type":"NodeInfo","node_id":"255","addr":"127.0.0.1:8080","uptime_secs":5})"},
      {response::Health{"healthy", 0, 9}, R"({"type":"Health","status":"healthy","actors_count":0,"uptime_secs":9})"},
      {response::Pong{node, 1700000000000}, R"({"type":"Pong","node_id":"255","timestamp":1700000000000})"},
  };
  // Compared as exact text, so member order, the quoting of each id and the escaped quotes in the
  // Error message must all match.
  for (const auto& [resp, text] : cases) EXPECT_EQ(encode_system_response(resp), text);
}

}  // namespace
}  // namespace korvane::system_actor
