#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <map>
#include <vector>

#include "core/cluster/peer_queues.hpp"
#include "core/runtime/cancellation.hpp"
#include "support/async.hpp"
#include "support/log_capture.hpp"
#include "cluster/gossip_network.hpp"

namespace korvane::cluster {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run;
using Lane = PeerQueues::Lane;

// A transport whose sends each wait at a gate until the test answers them,
// one by one or all at once (opening every gate), and that records what each
// send carried as it began and as it was answered; a send to a peer marked
// down fails once answered.
class GatedTransport final : public GossipTransport {
 public:
  runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr, Bytes body) override {
    const std::string t(body.begin(), body.end());
    runtime::CancellationToken gate;
    {
      std::lock_guard lock(mu_);
      began_.push_back(t);
      gate = all_.is_cancelled() ? all_ : gates_[t];
    }
    co_await gate.cancelled();
    std::lock_guard lock(mu_);
    answered_.push_back(t);
    if (down_) co_return RuntimeError::connection_failed("peer", "Connection refused");
    co_return std::optional<Bytes>();
  }
  void answer(const std::string& t) {
    std::lock_guard lock(mu_);
    gates_[t].cancel();
  }
  void open() {
    std::lock_guard lock(mu_);
    all_.cancel();
    for (auto& [t, gate] : gates_) gate.cancel();
  }
  void set_down(bool down) {
    std::lock_guard lock(mu_);
    down_ = down;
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
  mutable std::mutex mu_;
  std::map<std::string, runtime::CancellationToken> gates_;
  runtime::CancellationToken all_;
  std::vector<std::string> began_;
  std::vector<std::string> answered_;
  bool down_ = false;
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
    runtime::Task<std::optional<PeerQueues::Outgoing>> next() override {
      if (made.load() == count) co_return std::nullopt;
      co_return PeerQueues::Outgoing{message("t" + std::to_string(made++)), {}, {}};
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


class PeerQueuesWindowTest : public testing::Test {
 protected:
  void send_keyed(const std::vector<std::pair<std::string, std::string>>& texts_and_keys, Lane lane) {
    for (const auto& [t, key] : texts_and_keys) queues->send(peer, message(t), lane, {}, key);
  }
  std::size_t began() const { return transport->began().size(); }
  void drain() {
    transport->open();
    EXPECT_TRUE(run(queues->flush(20s)));
    EXPECT_EQ(queues->unsent(), 0u);
  }

  std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
  std::mutex unsent_mu;
  std::vector<std::string> unsent;  // handed back as not sent
  std::shared_ptr<PeerQueues> queues = PeerQueues::create(transport, [this](SocketAddr, const Bytes& m) {
    std::lock_guard lock(unsent_mu);
    unsent.emplace_back(m.begin(), m.end());
  });
  const SocketAddr peer = test::local_port(7001);
};

// Messages of different keys go out together, up to the window; one whose
// key has a message under way waits for it to be answered, and the messages
// of each key go in the order they were queued.
TEST_F(PeerQueuesWindowTest, SeveralGoAtOnceUpToTheWindowAndOneKeyAtATimeInOrder) {
  std::vector<std::pair<std::string, std::string>> burst;
  for (std::size_t i = 0; i < PeerQueues::kWindow + 8; ++i) burst.emplace_back("n" + std::to_string(i), "p" + std::to_string(i));
  // A removal of the first path, behind its registration.
  burst.insert(burst.begin() + 1, {"n0-removed", "p0"});
  send_keyed(burst, Lane::Announcement);
  ASSERT_TRUE(eventually([&] { return began() == PeerQueues::kWindow; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(began(), PeerQueues::kWindow);  // the window holds
  auto started = transport->began();
  EXPECT_EQ(std::count(started.begin(), started.end(), "n0-removed"), 0);  // its key is under way
  EXPECT_EQ(std::count(started.begin(), started.end(), "n1"), 1);          // others went past it

  // Answering one frees one place: the removal goes next only once the
  // registration of its path is answered.
  transport->answer("n5");
  ASSERT_TRUE(eventually([&] { return began() == PeerQueues::kWindow + 1; }));
  started = transport->began();
  EXPECT_EQ(std::count(started.begin(), started.end(), "n0-removed"), 0);
  transport->answer("n0");
  ASSERT_TRUE(eventually([&] {
    const auto b = transport->began();
    return std::count(b.begin(), b.end(), "n0-removed") == 1;
  }));
  drain();
  const auto answered = transport->answered();
  ASSERT_EQ(answered.size(), burst.size());
  const auto at = [&](const char* t) { return std::find(answered.begin(), answered.end(), t) - answered.begin(); };
  EXPECT_LT(at("n0"), at("n0-removed"));
}

// A message sent first (the farewell) waits until those under way are
// answered, and goes alone: nothing else begins before it is answered.
TEST_F(PeerQueuesWindowTest, AMessageSentFirstGoesAloneOnceThoseUnderWayAreAnswered) {
  send_keyed({{"a0", "p0"}, {"a1", "p1"}, {"a2", "p2"}}, Lane::Announcement);
  ASSERT_TRUE(eventually([&] { return began() == 3; }));
  queues->send_first(peer, message("farewell"));
  send_keyed({{"a3", "p3"}}, Lane::Announcement);
  send_keyed({{"b0", "#0"}}, Lane::Broadcast);
  transport->answer("a0");
  transport->answer("a1");
  // Both answers are in; the queue has had its chance to send the farewell.
  ASSERT_TRUE(eventually([&] { return transport->answered().size() == 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(began(), 3u);  // a2 is still under way
  transport->answer("a2");
  ASSERT_TRUE(eventually([&] { return began() == 4; }));
  EXPECT_EQ(transport->began().back(), "farewell");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(began(), 4u);  // nothing beside it
  drain();
  auto order = transport->began();
  ASSERT_EQ(order.size(), 6u);
  // Those under way together began in any order, as did those after it.
  std::sort(order.begin(), order.begin() + 3);
  std::sort(order.begin() + 4, order.end());
  EXPECT_EQ(order, (std::vector<std::string>{"a0", "a1", "a2", "farewell", "a3", "b0"}));
}

// What will not reach the peer is handed back, not dropped silently: an
// announcement dropped at the bound (with one WARN for the run of drops) or
// whose send failed; a batch is told of its own message instead. Broadcasts
// are not handed back.
TEST_F(PeerQueuesWindowTest, AnnouncementsNotSentAreHandedBack) {
  struct OneMessage final : PeerQueues::Batch {
    runtime::Task<std::optional<PeerQueues::Outgoing>> next() override {
      if (made.exchange(true)) co_return std::nullopt;
      co_return PeerQueues::Outgoing{message("told"), "told", {}};
    }
    void unsent() override { ++unsent_count; }
    std::atomic<bool> made{false};
    std::atomic<int> unsent_count{0};
  };
  test::LogCapture log;
  // The window fills with announcements held at their gates; the lane then
  // passes its bound by three.
  std::vector<std::pair<std::string, std::string>> burst;
  const std::size_t total = PeerQueues::kWindow + PeerQueues::kMaxAnnouncements + 3;
  for (std::size_t i = 0; i < total; ++i) burst.emplace_back("a" + std::to_string(i), "p" + std::to_string(i));
  send_keyed({burst.begin(), burst.begin() + PeerQueues::kWindow}, Lane::Announcement);
  ASSERT_TRUE(eventually([&] { return began() == PeerQueues::kWindow; }));
  send_keyed({burst.begin() + PeerQueues::kWindow, burst.end()}, Lane::Announcement);
  {
    std::lock_guard lock(unsent_mu);
    const std::vector<std::string> oldest_waiting{burst[PeerQueues::kWindow].first,
                                                  burst[PeerQueues::kWindow + 1].first,
                                                  burst[PeerQueues::kWindow + 2].first};
    EXPECT_EQ(unsent, oldest_waiting);
    unsent.clear();
  }
  const std::string out = log.take();
  const std::string warn = "Announcements to a peer passed their bound";
  ASSERT_NE(out.find(warn), std::string::npos);
  EXPECT_EQ(out.find(warn), out.rfind(warn));  // once for the run of drops

  // Failed sends: the announcements and the batch's message are handed back,
  // the broadcast is not.
  transport->set_down(true);
  auto batch = std::make_shared<OneMessage>();
  queues->send_batch(peer, batch);
  send_keyed({{"b-lost", "#1"}}, Lane::Broadcast);
  drain();
  EXPECT_EQ(batch->unsent_count.load(), 1);
  std::lock_guard lock(unsent_mu);
  EXPECT_EQ(unsent.size(), PeerQueues::kWindow + PeerQueues::kMaxAnnouncements);
  EXPECT_EQ(std::count(unsent.begin(), unsent.end(), "told"), 0);
  EXPECT_EQ(std::count(unsent.begin(), unsent.end(), "b-lost"), 0);
}

}  // namespace
}  // namespace korvane::cluster
