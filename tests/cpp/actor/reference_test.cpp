#include "core/actor/reference.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/actor/context.hpp"
#include "core/actor/mailbox.hpp"
#include "core/actor/system_ref.hpp"
#include "support/async.hpp"

namespace korvane::actor {
namespace {

using namespace std::chrono_literals;
using runtime::Runtime;
using runtime::Task;
using test::run;

// Unwraps the result with value(); tests that expect a refused capacity call
// Mailbox::with_capacity directly.
std::pair<MailboxSender, MailboxReceiver> mailbox(std::size_t capacity) {
  return std::move(Mailbox::with_capacity(capacity).value());
}

Message text(std::string_view type, std::string_view body = {}) { return Message::single(type, to_bytes(body)); }

// A stand-in actor task: answers "echo" with the message, "fail" with an error,
// drops "drop" unanswered, and ends on "quit" (dropping what is still queued).
Task<void> serve(MailboxReceiver rx, std::shared_ptr<std::atomic<int>> handled = nullptr) {
  // Every envelope is counted before its type is looked at, so "quit" and "drop" are counted as
  // well.
  while (auto envelope = co_await rx.recv()) {
    if (handled) ++*handled;
    const auto type = envelope->message.msg_type();
    // Returning drops the receiver and every envelope still queued, along with its responder.
    if (type == "quit") co_return;
    // The responder is dropped unsent; its asker is expected to get "Actor dropped".
    if (type == "drop") continue;
    if (type == "fail") {
      std::move(envelope->responder).send(RuntimeError::other("receive failed"));
    } else {
      std::move(envelope->responder).send(std::move(envelope->message));
    }
  }
}

TEST(Mailbox, CapacityZeroIsRefused) {
  auto made = Mailbox::with_capacity(0);
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().is(RuntimeErrorKind::InvalidConfig));
}

TEST(Mailbox, AFullMailboxMakesTrySendFailAtOnceAndAWaitingSendWait) {
  auto [tx, rx] = mailbox(1);
  Envelope first{text("a"), Responder()};
  // A false result from try_send means the envelope was queued.
  ASSERT_FALSE(tx.try_send(std::move(first)));
  Envelope second{text("b"), Responder()};
  // With capacity 1 the second envelope is refused at once instead of waiting.
  EXPECT_EQ(tx.try_send(std::move(second)), runtime::TrySendError::Full);

  ActorRef ref(ActorId::generate(), tx);
  std::atomic<bool> told{false};
  // Spawned on its own executor so its send can wait on the full mailbox while this thread goes
  // on.
  auto teller = runtime::spawn(Runtime::get().executor(1), [](ActorRef ref, std::atomic<bool>& told) -> Task<void> {
    auto r = co_await ref.send_oneway(text("c"));
    EXPECT_TRUE(r.ok());
    told = true;
  }(ref, told));
  // Still unfinished after 50 ms: the tell is waiting for room.
  EXPECT_FALSE(run(teller.join_for(50ms)));
  EXPECT_FALSE(told.load());
  // Taking one envelope makes room: the tell completes.
  auto taken = run(rx.recv());
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->message.msg_type(), "a");
  EXPECT_TRUE(run(teller.join_for(10s)));
  EXPECT_TRUE(told.load());
}

TEST(ActorRef, AsksAreAnsweredAndAReceiveErrorComesBackUnchanged) {
  auto [tx, rx] = mailbox(8);
  const auto id = ActorId::generate();
  ActorRef ref(id, std::move(tx));
  EXPECT_TRUE(ref.is_local());
  EXPECT_EQ(ref.actor_id(), id);
  EXPECT_EQ(ref.remote_addr(), std::nullopt);
  // serve runs detached and keeps answering for the rest of the test.
  runtime::spawn(Runtime::get().executor(1), serve(std::move(rx)));

  // An empty type and an empty payload come back unchanged.
  auto empty = run(ref.send(Message::single("", {})));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->msg_type(), "");
  EXPECT_TRUE(empty->data().empty());

  auto failed = run(ref.send(text("fail")));
  ASSERT_FALSE(failed.ok());
  // The responder's error comes back as a KorvaneError equal to the one sent.
  EXPECT_EQ(failed.error(), KorvaneError(RuntimeError::other("receive failed")));

  // A copy reaches the same actor, which keeps working.
  auto copy = ref;
  auto echoed = run(copy.send(text("echo", "hi")));
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(as_text(echoed->data()), "hi");
  EXPECT_TRUE(run(copy.send_oneway(text("echo"))).ok());
}

TEST(ActorRef, AfterTheActorsTaskEndedAsksAndTellsFindTheMailboxClosed) {
  auto [tx, rx] = mailbox(4);
  ActorRef ref(ActorId::generate(), std::move(tx));
  { auto gone = std::move(rx); }
  auto asked = run(ref.send(text("echo")));
  ASSERT_FALSE(asked.ok());
  EXPECT_EQ(asked.error().display(), "Runtime error: Actor mailbox closed");
  auto told = run(ref.send_oneway(text("echo")));
  ASSERT_FALSE(told.ok());
  EXPECT_EQ(told.error().display(), "Runtime error: Actor mailbox closed");
}

TEST(ActorRef, AnAskStillQueuedWhenTheTaskEndsFailsWithActorDropped) {
  auto [tx, rx] = mailbox(4);
  ActorRef ref(ActorId::generate(), std::move(tx));
  // "quit" is queued before the ask, so the actor ends before it reaches the ask.
  ASSERT_TRUE(run(ref.send_oneway(text("quit"))).ok());
  // On one context, started in this order: the ask is queued behind "quit"
  // before the actor's task takes "quit" and ends.
  const auto context = Runtime::get().executor(1);
  std::optional<Result<Message>> answer;
  auto asker = runtime::spawn(context, [](ActorRef ref, std::optional<Result<Message>>& answer) -> Task<void> {
    answer.emplace(co_await ref.send(text("echo")));
  }(ref, answer));
  // serve takes "quit" and returns, dropping the ask still queued behind it, so its asker gets
  // "Actor dropped".
  runtime::spawn(context, serve(std::move(rx)));
  ASSERT_TRUE(run(asker.join_for(10s)));
  ASSERT_TRUE(answer && !answer->ok());
  EXPECT_EQ(answer->error().display(), "Runtime error: Actor dropped");
}

// Askers on every context, a third of whose asks the actor drops unanswered:
// each ask ends, answered or told the actor dropped it. Each asker makes at
// least kMinAsks asks whatever the load, and up to kAsks while the time given
// lasts.
TEST(ActorRef, DroppedRespondersAlwaysWakeTheirAskers) {
  auto& rt = Runtime::get();
  auto [tx, rx] = mailbox(4);
  ActorRef ref(ActorId::generate(), std::move(tx));
  auto handled = std::make_shared<std::atomic<int>>(0);
  // The actor runs on executor 0 and the askers on 1 to 16.
  auto server = runtime::spawn(rt.executor(0), serve(std::move(rx), handled));
  // Sixteen askers make at least 16 × 60 = 960 asks and at most 16 × 300 = 4800.
  constexpr int kAskers = 16;
  constexpr int kMinAsks = 60;
  constexpr int kAsks = 300;
  // Shared with the tasks, which a failed wait would leave running.
  struct Counts {
    std::atomic<int> asked{0};
    std::atomic<int> answered{0};
    std::atomic<int> dropped{0};
    std::atomic<int> drops_sent{0};
  };
  auto counts = std::make_shared<Counts>();
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<runtime::TaskHandle> askers;
  for (int a = 0; a < kAskers; ++a) {
    askers.push_back(runtime::spawn(
        rt.executor(static_cast<std::size_t>(a) + 1),
        [](ActorRef ref, std::shared_ptr<Counts> counts, std::chrono::steady_clock::time_point until) -> Task<void> {
          // Goes on while under kAsks and either under kMinAsks or before the deadline; an asker
          // at its 60th ask after the two seconds stop there.
          for (int i = 0; i < kAsks && (i < kMinAsks || std::chrono::steady_clock::now() < until); ++i) {
            // Every third ask, starting with the first, asks to be dropped.
            const bool drop = i % 3 == 0;
            ++counts->asked;
            if (drop) ++counts->drops_sent;
            auto r = co_await ref.send(text(drop ? "drop" : "echo", "x"));
            if (r.ok()) {
              EXPECT_FALSE(drop);
              ++counts->answered;
            } else {
              EXPECT_TRUE(drop);
              EXPECT_EQ(r.error().display(), "Runtime error: Actor dropped");
              ++counts->dropped;
            }
          }
        }(ref, counts, until)));
  }
  // The tasks get 90 s to join, inside a 100 s bound on the whole wait.
  ASSERT_TRUE(run(test::join_all(std::move(askers), 90s), 100s));
  EXPECT_GE(counts->asked.load(), kAskers * kMinAsks);
  // Each ask ended once, answered or dropped.
  EXPECT_EQ(counts->answered.load() + counts->dropped.load(), counts->asked.load());
  EXPECT_EQ(counts->dropped.load(), counts->drops_sent.load());
  // serve counted each envelope, so none was lost on its way to the actor.
  EXPECT_EQ(handled->load(), counts->asked.load());
}

TEST(ActorRef, AnActorEndingUnderLoadWakesEveryAsker) {
  auto& rt = Runtime::get();
  for (int round = 0; round < 20; ++round) {
    // A capacity of 2 makes askers wait for room while the actor ends.
    auto [tx, rx] = mailbox(2);
    ActorRef ref(ActorId::generate(), std::move(tx));
    std::atomic<int> outcomes{0};
    std::vector<runtime::TaskHandle> askers;
    for (int a = 0; a < 8; ++a) {
      // The executors shift with each round to vary which contexts the tasks share.
      askers.push_back(runtime::spawn(rt.executor(static_cast<std::size_t>(a + round)),
                                      [](ActorRef ref, std::atomic<int>& outcomes) -> Task<void> {
                                        for (int i = 0; i < 50; ++i) {
                                          auto r = co_await ref.send(text("echo"));
                                          if (!r.ok()) {
                                            const auto shown = r.error().display();
                                            // Either ending is allowed: "dropped" for an ask
                                            // queued when the actor ended, "closed" for one sent
                                            // after.
                                            EXPECT_TRUE(shown == "Runtime error: Actor dropped" ||
                                                        shown == "Runtime error: Actor mailbox closed")
                                                << shown;
                                          }
                                          ++outcomes;
                                        }
                                      }(ref, outcomes)));
    }
    // The actor answers a few asks, then its task ends with envelopes queued.
    auto server = runtime::spawn(rt.executor(static_cast<std::size_t>(round) + 3),
                                 [](MailboxReceiver rx, int answer) -> Task<void> {
                                   for (int i = 0; i < answer; ++i) {
                                     auto envelope = co_await rx.recv();
                                     if (!envelope) co_return;
                                     std::move(envelope->responder).send(std::move(envelope->message));
                                   }
                                 }(std::move(rx), round * 5));
    for (auto& a : askers) ASSERT_TRUE(run(a.join_for(30s))) << "round " << round;
    // 8 askers × 50 asks = 400 ends, each ask accounted for.
    EXPECT_EQ(outcomes.load(), 8 * 50);
  }
}

// Records each message call with its target and type; request and send are not used by these
// tests.
class FakeTransport : public RemoteTransport {
 public:
  std::vector<std::string> calls;

  Task<Result<Bytes>> request(ActorId, std::string, Bytes) override { co_return Bytes{}; }
  Task<Result<void>> send(ActorId, std::string, Bytes) override { co_return Result<void>(); }
  Task<Result<Message>> send_message(ActorId target, Message message) override {
    calls.push_back("send_message " + to_string(target) + " " + message.msg_type());
    co_return text("reply");
  }
  Task<Result<void>> send_oneway(ActorId target, Message message) override {
    calls.push_back("send_oneway " + to_string(target) + " " + message.msg_type());
    // Refuses every tell, to check the transport's error reaches the caller unchanged.
    co_return RuntimeError::other("refused");
  }
};

TEST(ActorRef, ARemoteReferenceHandsEverythingToItsTransport) {
  auto transport = std::make_shared<FakeTransport>();
  const auto id = ActorId::generate();
  const SocketAddr addr(boost::asio::ip::make_address("127.0.0.1"), 7000);
  auto ref = ActorRef::remote(id, addr, transport);
  EXPECT_FALSE(ref.is_local());
  EXPECT_EQ(ref.remote_addr(), addr);
  auto asked = run(ref.send(text("q")));
  ASSERT_TRUE(asked.ok());
  EXPECT_EQ(asked->msg_type(), "reply");
  auto told = run(ref.send_oneway(text("t")));
  ASSERT_FALSE(told.ok());
  EXPECT_EQ(told.error().display(), "Runtime error: refused");
  // Both calls reached the transport in order, naming the referenced actor.
  EXPECT_EQ(transport->calls,
            (std::vector<std::string>{"send_message " + to_string(id) + " q", "send_oneway " + to_string(id) + " t"}));
}

// A system of a fixed node id, 7, that resolves no actor and knows no name.
class NoSystem : public ActorSystemRef {
 public:
  Task<Result<ActorRef>> actor_ref(ActorId id) override { co_return RuntimeError::actor_not_found(to_string(id)); }
  NodeId node_id() const override { return NodeId(7); }
  Task<Result<void>> watch(ActorId, ActorId) override { co_return Result<void>(); }
  Task<void> unwatch(ActorId, ActorId) override { co_return; }
  std::optional<ActorRef> local_actor_ref_by_name(std::string_view) const override { return std::nullopt; }
};

TEST(ActorContext, CarriesWhoTheActorIsAndPostsToItsOwnMailboxBehindQueuedMessages) {
  auto [tx, rx] = mailbox(8);
  const auto id = ActorId::generate();
  runtime::CancellationToken node;
  // Both contexts get child tokens of one parent, so cancelling the parent reaches them.
  ActorContext anonymous(id, std::make_shared<NoSystem>(), node.child(), tx, std::nullopt);
  ActorContext named(id, std::make_shared<NoSystem>(), node.child(), tx, "services/echo");
  EXPECT_EQ(anonymous.actor_id(), id);
  EXPECT_EQ(anonymous.name(), std::nullopt);
  EXPECT_EQ(named.name(), "services/echo");
  EXPECT_EQ(named.system().node_id(), NodeId(7));
  node.cancel();
  EXPECT_TRUE(anonymous.cancel_token().is_cancelled());

  ActorRef ref(id, tx);
  ASSERT_TRUE(run(ref.send_oneway(text("queued"))).ok());
  Envelope self_post{text("to-self"), Responder()};
  // The context posts to the same mailbox through tx, after the message already queued there.
  ASSERT_TRUE(run(anonymous.self_sender().send(std::move(self_post))));
  auto first = run(rx.recv());
  auto second = run(rx.recv());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->message.msg_type(), "queued");
  // Received in the order sent: the self post waits behind "queued".
  EXPECT_EQ(second->message.msg_type(), "to-self");
}

}  // namespace
}  // namespace korvane::actor
