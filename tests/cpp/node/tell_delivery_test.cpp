// Tells that the receiving node acknowledged all reach its actor, also while
// a third node of the cluster is killed or stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include "nodes.hpp"

namespace korvane::test {
namespace {

// How many messages the receiver's actor at this path has taken in (its
// count in /health); none when it cannot be read.
std::optional<std::uint64_t> messages_taken(SocketAddr node, std::string_view path) {
  const auto health = get_json(node, "/health");
  if (!health.is_object()) return std::nullopt;
  for (const auto& actor : health["actors"]) {
    if (actor.value("named_path", "") == path) return actor["stats"]["message_count"].get<std::uint64_t>();
  }
  return std::nullopt;
}

class AcknowledgedTells : public testing::TestWithParam<int> {};

TEST_P(AcknowledgedTells, AllArriveWhileAThirdNodeFails) {
  const int third_signal = GetParam();
  Node sender(gossip_node());
  ASSERT_TRUE(sender);
  NodeProcess receiver(concat(quick_gossip_options(), {"--seed", to_string(sender.addr()), "--echo", "sink"}));
  NodeProcess third(concat(quick_gossip_options(), {"--seed", to_string(sender.addr()), "--echo", "other"}));
  ASSERT_TRUE(receiver.started() && third.started());
  ASSERT_TRUE(eventually(
      [&] { return sender.instances_of("actors/sink").size() == 1 && sender.instances_of("actors/other").size() == 1; },
      20s));
  auto resolved = run(sender->resolve_named(path_of("actors/sink"), std::nullopt));
  ASSERT_TRUE(resolved.ok());
  const auto sink = resolved.value();

  // Senders keep telling until the third node has failed in the sender's
  // eyes, so that the tells overlap its failure and its detection.
  constexpr int kSenders = 8;
  constexpr int kMostEach = 20000;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> acknowledged{0}, refused{0};
  std::string first_refusal;
  std::mutex refusal_mu;
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kMostEach && !stop.load(); ++i) {
        const auto body = std::to_string(t) + ":" + std::to_string(i);
        auto told = run(sink.send_oneway(Message::single("tell", to_bytes(body))));
        if (told.ok()) {
          acknowledged.fetch_add(1);
          continue;
        }
        refused.fetch_add(1);
        std::lock_guard lock(refusal_mu);
        if (first_refusal.empty()) first_refusal = told.error().display();
      }
    });
  }
  const auto stop_senders = [&] {
    stop = true;
    for (auto& s : senders) s.join();
    senders.clear();
  };
  if (!eventually([&] { return acknowledged.load() >= 500; }, 20s)) {
    stop_senders();
    FAIL() << "tells are not getting through";
  }
  third.signal(third_signal);
  const bool failed = eventually([&] { return sender.status_of(third.id()) == NodeStatus::Fail; }, 20s);
  stop_senders();
  if (third_signal == SIGSTOP) third.signal(SIGCONT);
  EXPECT_TRUE(failed);

  EXPECT_EQ(refused.load(), 0u) << first_refusal;
  const std::uint64_t sent = acknowledged.load();
  std::optional<std::uint64_t> taken;
  EXPECT_TRUE(eventually(
      [&] {
        taken = messages_taken(receiver.addr(), "actors/sink");
        return taken && *taken >= sent;
      },
      20s));
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, sent);
  std::printf("[ tells    ] %llu acknowledged, %llu taken in by the actor\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(*taken));
}

INSTANTIATE_TEST_SUITE_P(ThirdNode, AcknowledgedTells, testing::Values(SIGKILL, SIGSTOP),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Paused");
                         });

}  // namespace
}  // namespace korvane::test
