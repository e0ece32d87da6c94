/*
 * Checks SystemConfig's standalone defaults, that its builders replace rather than accumulate, how
 * with_tls reports an empty passphrase, and when open_beyond_loopback calls a node open. Each test
 * builds a fresh config, so the tests share no state.
 */
#include <gtest/gtest.h>

#include "core/system/config.hpp"

namespace korvane::system {
namespace {

using namespace std::chrono_literals;

TEST(SystemConfigTest, Defaults) {
  const auto config = SystemConfig::standalone();
  // Standalone binds loopback with port 0.
  EXPECT_EQ(to_string(config.addr), "127.0.0.1:0");
  EXPECT_TRUE(config.seed_nodes.empty());
  EXPECT_FALSE(config.is_head_node);
  EXPECT_FALSE(config.head_addr.has_value());
  EXPECT_FALSE(config.http2_config.tls.has_value());
  EXPECT_FALSE(config.head_node_config.has_value());
  EXPECT_EQ(config.default_mailbox_capacity, 256u);
  EXPECT_EQ(config.gossip_config.seed_rejoin_interval, std::optional<std::chrono::nanoseconds>(15s));
  EXPECT_EQ(config.gossip_config.fanout, 3u);
  EXPECT_EQ(config.gossip_config.gossip_interval, 200ms);
  EXPECT_EQ(config.gossip_config.failure_check_interval, 500ms);
  EXPECT_EQ(HeadNodeConfig{}.heartbeat_timeout, 30s);

  // with_addr keeps the given address, wildcard and port included.
  const auto any = SystemConfig::with_addr(*parse_socket_addr("0.0.0.0:7000"));
  EXPECT_EQ(to_string(any.addr), "0.0.0.0:7000");
}

TEST(SystemConfigTest, Builders) {
  const auto a = *parse_socket_addr("127.0.0.1:1");
  const auto b = *parse_socket_addr("127.0.0.1:2");
  // Each with_seeds call replaces the list: {a, b} followed by {b} leaves only b.
  auto config = SystemConfig::standalone().with_seeds({a, b}).with_seeds({b});
  EXPECT_EQ(config.seed_nodes, std::vector<SocketAddr>{b});
  // An empty list clears the seeds.
  EXPECT_TRUE(std::move(config).with_seeds({}).seed_nodes.empty());

  auto first = SystemConfig::standalone().with_tls("one");
  ASSERT_TRUE(first.ok());
  const auto first_context = first->http2_config.tls->client_config();
  auto second = std::move(first).value().with_tls("two");
  ASSERT_TRUE(second.ok());
  // A second with_tls builds a new client context rather than keeping the first one.
  EXPECT_NE(second->http2_config.tls->client_config(), first_context);

  // An empty passphrase is refused with an error of kind Other.
  auto empty = SystemConfig::standalone().with_tls("");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().is(RuntimeErrorKind::Other));
  EXPECT_EQ(empty.error().display(), "Runtime error: Runtime error: TLS error: the passphrase must not be empty");
}

// A node is open when other hosts can reach it and it speaks no TLS; the node
// warns at start-up then.
TEST(SystemConfigTest, OpenBeyondLoopbackOnlyWithoutTlsOnAnAddressOtherHostsReach) {
  const struct {
    const char* addr;
    bool open;
  } cases[] = {
      {"127.0.0.1:7000", false}, {"127.4.5.6:7000", false}, {"[::1]:7000", false},
      {"0.0.0.0:0", true},       {"10.1.2.3:7000", true},   {"[::]:7000", true},
  };
  auto tls = SystemConfig::standalone().with_tls("open test");
  ASSERT_TRUE(tls.ok());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const auto addr = *parse_socket_addr(c.addr);
    EXPECT_EQ(SystemConfig::with_addr(addr).open_beyond_loopback(addr), c.open);
    // Any config with TLS is never open, whatever address it is given.
    EXPECT_FALSE(tls->open_beyond_loopback(addr));
  }
}

}  // namespace
}  // namespace korvane::system
