/*
 * Calls SystemActor's receive directly, with no running system. The fixture builds a context whose
 * system is the stub NoSystem, passes one message per call, and reads back the SystemResponse JSON
 * text. Replies are compared as exact text after the uptime has been checked and replaced with 0.
 * Cases cover each request type, a Pong's node id and timestamp, invalid requests, a stream
 * message, and the messages_total counter, which counts every message received.
 */
#include <gtest/gtest.h>

#include "core/actor/system_ref.hpp"
#include "core/system_actor/system_actor.hpp"
#include "core/wall_clock.hpp"
#include "support/async.hpp"

namespace korvane::system_actor {
namespace {

// A node that knows nothing: the system actor never asks it anything.
class NoSystem final : public actor::ActorSystemRef {
 public:
  // Every lookup fails with actor not found; watch succeeds and unwatch does nothing.
  runtime::Task<Result<actor::ActorRef>> actor_ref(actor::ActorId id) override {
    co_return RuntimeError::actor_not_found(actor::to_string(id));
  }
  actor::NodeId node_id() const override { return actor::NodeId(0); }
  runtime::Task<Result<void>> watch(actor::ActorId, actor::ActorId) override { co_return Result<void>(); }
  runtime::Task<void> unwatch(actor::ActorId, actor::ActorId) override { co_return; }
  std::optional<actor::ActorRef> local_actor_ref_by_name(std::string_view) const override { return std::nullopt; }
};

class SystemActorTest : public ::testing::Test {
 protected:
  SystemActorTest() {
    // receive is called directly, so this mailbox only supplies the sender the context needs.
    auto mailbox = actor::Mailbox::with_capacity(4).value();
    ctx_ = std::make_unique<actor::ActorContext>(actor::ActorId(7), std::make_shared<NoSystem>(),
                                                 runtime::CancellationToken(), mailbox.first, "system/core");
    // Kept for the fixture's lifetime, so the receiving end lives as long as the context holding
    // its sender.
    keep_receiver_ = std::make_unique<actor::MailboxReceiver>(std::move(mailbox.second));
  }

  std::string ask(actor::Message message) {
    // Expects every reply, error replies included, to be an ok SystemResponse whose data is JSON
    // text.
    auto reply = test::run(actor_->receive(std::move(message), *ctx_));
    EXPECT_TRUE(reply.ok());
    EXPECT_EQ(reply->msg_type(), "SystemResponse");
    return std::string(as_text(reply->data()));
  }
  // The message type is not what selects the request; the JSON body does.
  std::string ask(std::string_view json) { return ask(actor::Message::single("whatever", to_bytes(json))); }

  // The reply with its uptime written as 0, once the uptime is found to be no
  // more than the whole seconds the actor has lived.
  std::string with_zero_uptime(std::string reply) const {
    // Only the first uptime_secs is checked; a reply without one comes back unchanged.
    const std::string key = R"("uptime_secs":)";
    auto at = reply.find(key);
    if (at == std::string::npos) return reply;
    at += key.size();
    const auto end = reply.find_first_not_of("0123456789", at);
    const auto uptime = std::stoull(reply.substr(at, end - at));
    const auto lived = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - created_);
    // created_ is declared before actor_, so it is set first, and the actor's uptime can never
    // exceed the whole seconds measured from it.
    EXPECT_LE(uptime, static_cast<std::uint64_t>(lived.count())) << reply;
    reply.replace(at, end - at, "0");
    return reply;
  }

  const actor::NodeId node_{make_u128(0x0123456789abcdefULL, 0xfedcba9876543210ULL)};
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::unique_ptr<SystemActor> actor_ =
      SystemActor::with_default_factory(std::make_shared<SystemRef>(SystemRef{*parse_socket_addr("127.0.0.1:9000"), node_}));
  std::unique_ptr<actor::ActorContext> ctx_;
  std::unique_ptr<actor::MailboxReceiver> keep_receiver_;
};

TEST_F(SystemActorTest, AnswersTheRequestTable) {
  const std::string id = node_.to_decimal();
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"HealthCheck"})", R"({"type":"Health","status":"healthy","actors_count":0,"uptime_secs":0})"},
      {R"({"type":"GetNodeInfo"})", R"({"type":"NodeInfo","node_id":")" + id + R"(","addr":"127.0.0.1:9000","uptime_secs":0})"},
      {R"({"type":"ListActors"})", R"({"type":"ActorList","actors":[]})"},
      {R"({"type":"GetActor","name":"x"})", R"({"type":"Error","message":"Actor not found: x"})"},
      {R"({"type":"StopActor","name":"x"})", R"({"type":"Error","message":"Actor not found: x"})"},
      {R"({"type":"Extension","handler":"h","payload":1})",
       R"({"type":"Error","message":"Extension 'h' not supported. Use Python extension for actor creation."})"},
      {R"({"type":"CreateActor","actor_type":"t","name":"n"})",
       R"({"type":"Error","message":"CreateActor is not supported without the Python extension. Use Python extension for actor creation."})"},
      {R"({"type":"GetMetrics"})",
       R"({"type":"Metrics","actors_count":0,"messages_total":8,"actors_created":0,"actors_stopped":0,"uptime_secs":0})"},
  };
  // GetMetrics is the eighth request and counts itself, hence messages_total 8. GetActor and
  // StopActor fail because the stub knows no names.
  for (const auto& [request, expected] : cases) EXPECT_EQ(with_zero_uptime(ask(request)), expected) << request;
}

TEST_F(SystemActorTest, PingAnswersPongWithDecimalNodeId) {
  const auto before = unix_millis();
  const auto pong = nlohmann::json::parse(ask(R"({"type":"Ping"})"));
  EXPECT_EQ(pong["type"], "Pong");
  // The decimal text of node_ taken as one 128-bit number, the form to_decimal gives.
  EXPECT_EQ(pong["node_id"], "1512366075204170947332355369683137040");
  // The timestamp must fall between the unix_millis readings taken before and after the ask.
  EXPECT_GE(pong["timestamp"].get<std::uint64_t>(), before);
  EXPECT_LE(pong["timestamp"].get<std::uint64_t>(), unix_millis());
}

TEST_F(SystemActorTest, BadRequestsAreAnsweredWithErrors) {
  const char* invalid[] = {
      R"({"type":"CreateActor","actor_type":"t"})",
      R"({"type":"ping"})",
      R"({"type":"Ping"} trailing)",
  };
  for (const char* request : invalid) {
    const auto reply = nlohmann::json::parse(ask(request));
    // Decode failures come back as Error replies whose message wraps the serialization error after
    // "Invalid message format: ".
    EXPECT_EQ(reply["type"], "Error");
    EXPECT_EQ(reply["message"].get<std::string>().rfind("Invalid message format: Runtime error: Serialization error: ", 0), 0u)
        << reply;
  }

  auto [sender, receiver] = runtime::channel<actor::StreamItem>(1).value();
  EXPECT_EQ(ask(actor::Message::from_channel("x", std::move(receiver))),
            R"({"type":"Error","message":"Stream messages not supported by SystemActor"})");
  // Four: the three invalid requests and the stream message each count, even though all were
  // refused.
  EXPECT_EQ(actor_->counters().messages_total.load(), 4u);
}

}  // namespace
}  // namespace korvane::system_actor
