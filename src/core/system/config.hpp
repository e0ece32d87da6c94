// Configuration of one node: where it listens, how it finds the cluster, its
// transport settings and the default mailbox capacity. A plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/config.hpp"

namespace korvane::system {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Settings of the gossip naming backend.
struct GossipConfig {
  std::optional<nanoseconds> seed_rejoin_interval = seconds(15);
  std::size_t fanout = 3;
  std::size_t join_attempts = 3;
  nanoseconds gossip_interval = milliseconds(200);
  nanoseconds join_retry_delay = milliseconds(100);
  nanoseconds pfail_timeout = seconds(15);
  nanoseconds fail_timeout = seconds(15);
  nanoseconds tombstone_timeout = seconds(60);
  nanoseconds removal_timeout = seconds(300);
  nanoseconds recovery_window = seconds(30);
  nanoseconds failure_check_interval = milliseconds(500);
};

// Timing of the head-node naming backend.
struct HeadNodeConfig {
  nanoseconds sync_interval = seconds(5);
  nanoseconds heartbeat_interval = seconds(10);
  nanoseconds heartbeat_timeout = seconds(30);
};

struct SystemConfig {
  // Loopback unless the user names an address: without TLS a node runs what
  // its peers send it.
  SocketAddr addr{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  std::vector<SocketAddr> seed_nodes;
  bool is_head_node = false;
  std::optional<SocketAddr> head_addr;
  transport::http2::Http2Config http2_config;
  GossipConfig gossip_config;
  std::optional<HeadNodeConfig> head_node_config;
  std::size_t default_mailbox_capacity = 256;

  // Every field at its default.
  static SystemConfig standalone() { return SystemConfig{}; }
  // The defaults, listening on `addr`.
  static SystemConfig with_addr(SocketAddr addr) {
    SystemConfig config;
    config.addr = addr;
    return config;
  }

  // Replaces the seed list.
  SystemConfig with_seeds(std::vector<SocketAddr> seeds) && {
    seed_nodes = std::move(seeds);
    return std::move(*this);
  }
  // Mutual TLS from the shared passphrase, replacing any set before. A failure
  // comes back as an Other error carrying the failure's full display text.
  Result<SystemConfig> with_tls(std::string_view passphrase) &&;

  // Whether a node of this configuration, listening on `bound`, can be reached
  // from other hosts without TLS: then anyone who reaches the port can run
  // code in it.
  bool open_beyond_loopback(const SocketAddr& bound) const {
    return !http2_config.tls && !bound.address().is_loopback();
  }
};

}  // namespace korvane::system
