#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/cluster/peer_queues.hpp"
#include "core/runtime/cancellation.hpp"
#include "support/async.hpp"
#include "cluster/gossip_network.hpp"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run;
using Lane = PeerQueues::Lane;

// A transport whose sends wait at a gate until the test opens it, and that
// records what each send carried as it began and as it was answered.
class GatedTransport final : public GossipTransport {
 public:
  runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr, Bytes body) override {
    runtime::CancellationToken gate;
    {
      std::lock_guard lock(mu_);
      began_.push_back(text(body));
      gate = gate_;
    }
    co_await gate.cancelled();
    std::lock_guard lock(mu_);
    answered_.push_back(text(body));
    co_return std::optional<Bytes>();
  }
  void open() {
    std::lock_guard lock(mu_);
    gate_.cancel();
  }
  std::vector<std::string> began() const {
    std::lock_guard lock(mu_);
    return began_;
  }
  std::vector<std::string> answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  static std::string text(const Bytes& body) { return std::string(body.begin(), body.end()); }

  mutable std::mutex mu_;
  runtime::CancellationToken gate_;
  std::vector<std::string> began_;
  std::vector<std::string> answered_;
};

std::shared_ptr<const Bytes> message(const std::string& text) {
  return std::make_shared<const Bytes>(text.begin(), text.end());
}

std::vector<std::string> numbered(const char* prefix, std::size_t from, std::size_t to) {
  std::vector<std::string> out;
  for (std::size_t i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

class PeerQueuesTest : public testing::Test {
 protected:
  // Queues the first message, and waits until it is under way, held at the
  // gate: what is queued next waits behind it.
  void hold_first(const std::string& first, Lane lane) {
    queues->send(peer, message(first), lane);
    ASSERT_TRUE(eventually([&] { return transport->began().size() == 1; }));
  }
  void send_all(const std::vector<std::string>& texts, Lane lane) {
    for (const auto& t : texts) queues->send(peer, message(t), lane);
  }
  std::vector<std::string> drained() {
    transport->open();
    EXPECT_TRUE(run(queues->flush(20s)));
    EXPECT_EQ(queues->unsent(), 0u);
    return transport->answered();
  }

  std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
  std::shared_ptr<PeerQueues> queues = PeerQueues::create(transport);
  const SocketAddr peer = test::local_port(7001);
};

TEST_F(PeerQueuesTest, BroadcastsBeyondTheBoundDropTheOldestAndAreNotCountedOnceDropped) {
  hold_first("b-first", Lane::Broadcast);
  const std::size_t extra = 10;
  const auto later = numbered("b", 0, PeerQueues::kMaxQueued + extra);
  send_all(later, Lane::Broadcast);
  // The one under way and the bound's worth behind it.
  EXPECT_EQ(queues->unsent(), 1 + PeerQueues::kMaxQueued);

  std::vector<std::string> expected{"b-first"};
  expected.insert(expected.end(), later.begin() + extra, later.end());
  EXPECT_EQ(drained(), expected);
}

TEST_F(PeerQueuesTest, AnnouncementsGoFirstAndAreNeverDroppedForBroadcasts) {
  hold_first("b-first", Lane::Broadcast);
  send_all(numbered("b", 0, 500), Lane::Broadcast);
  send_all({"a0"}, Lane::Announcement);
  send_all(numbered("b", 500, 1000), Lane::Broadcast);
  send_all({"a1", "a2"}, Lane::Announcement);

  std::vector<std::string> expected{"b-first", "a0", "a1", "a2"};
  const auto kept = numbered("b", 1000 - PeerQueues::kMaxQueued, 1000);
  expected.insert(expected.end(), kept.begin(), kept.end());
  EXPECT_EQ(drained(), expected);
}

TEST_F(PeerQueuesTest, AnnouncementsBeyondTheirOwnBoundDropTheOldest) {
  hold_first("a-first", Lane::Announcement);
  const std::size_t extra = 3;
  const auto later = numbered("a", 0, PeerQueues::kMaxAnnouncements + extra);
  send_all(later, Lane::Announcement);
  EXPECT_EQ(queues->unsent(), 1 + PeerQueues::kMaxAnnouncements);

  std::vector<std::string> expected{"a-first"};
  expected.insert(expected.end(), later.begin() + extra, later.end());
  EXPECT_EQ(drained(), expected);
}

// A message sent first goes out as soon as the one under way has: ahead of
// announcements and broadcasts that were waiting.
TEST_F(PeerQueuesTest, AMessageSentFirstGoesAheadOfWhatWaitsButAfterWhatIsUnderWay) {
  hold_first("a-first", Lane::Announcement);
  send_all({"a0", "a1"}, Lane::Announcement);
  send_all({"b0"}, Lane::Broadcast);
  queues->send_first(peer, message("first"));
  EXPECT_EQ(queues->unsent(), 5u);
  EXPECT_EQ(drained(), (std::vector<std::string>{"a-first", "first", "a0", "a1", "b0"}));
}

// A message whose hold no longer wants it when its turn comes is not sent;
// its hold goes, and it no longer counts.
TEST_F(PeerQueuesTest, AMessageNoLongerWantedIsSkippedAndLetGo) {
  struct Unwanted final : PeerQueues::Hold {
    bool still_wanted() const override { return false; }
  };
  hold_first("a-first", Lane::Announcement);
  auto hold = std::make_shared<const Unwanted>();
  std::weak_ptr<const Unwanted> watched = hold;
  queues->send(peer, message("unwanted"), Lane::Announcement, std::move(hold));
  send_all({"a0"}, Lane::Announcement);
  EXPECT_EQ(drained(), (std::vector<std::string>{"a-first", "a0"}));
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(transport->began(), (std::vector<std::string>{"a-first", "a0"}));
}

// A batch takes one place among the announcements, makes each of its
// messages only when its turn comes, and keeps its place beyond the bound.
TEST_F(PeerQueuesTest, ABatchMakesItsMessagesInItsTurnAndIsNotDropped) {
  struct Counted final : PeerQueues::Batch {
    explicit Counted(std::size_t count) : count(count) {}
    runtime::Task<std::shared_ptr<const Bytes>> next() override {
      if (made.load() == count) co_return nullptr;
      co_return message("t" + std::to_string(made++));
    }
    const std::size_t count;
    std::atomic<std::size_t> made{0};
  };
  hold_first("a-first", Lane::Announcement);
  auto batch = std::make_shared<Counted>(3);
  queues->send_batch(peer, batch);
  const std::size_t extra = 2;
  const auto later = numbered("a", 0, PeerQueues::kMaxAnnouncements + extra);
  send_all(later, Lane::Announcement);
  EXPECT_EQ(queues->unsent(), 1 + PeerQueues::kMaxAnnouncements);
  EXPECT_EQ(batch->made.load(), 0u);

  std::vector<std::string> expected{"a-first", "t0", "t1", "t2"};
  expected.insert(expected.end(), later.begin() + extra + 1, later.end());
  EXPECT_EQ(drained(), expected);
}

TEST_F(PeerQueuesTest, FlushGivesUpAtItsLimitWhileAMessageIsUnderWay) {
  hold_first("a-first", Lane::Announcement);
  EXPECT_FALSE(run(queues->flush(50ms)));
  EXPECT_EQ(queues->unsent(), 1u);
  EXPECT_EQ(drained(), (std::vector<std::string>{"a-first"}));
}

}  // namespace
}  // namespace korvane::cluster
