#include "core/system/cluster_links.hpp"

namespace korvane::system {

// Each call keeps its own share of the transport or client, so that it may
// outlive the link that started it.

runtime::Task<Result<std::optional<Bytes>>> Http2GossipLink::send_gossip(SocketAddr peer, Bytes body) {
  const auto transport = transport_;
  co_return co_await transport->send_gossip(peer, std::move(body));
}

runtime::Task<Result<void>> Http2HeadLink::tell(SocketAddr addr, std::string path, std::string message_type,
                                                Bytes body) {
  const auto client = client_;
  co_return co_await client->tell(addr, std::move(path), std::move(message_type), std::move(body));
}

runtime::Task<Result<Bytes>> Http2HeadLink::ask(SocketAddr addr, std::string path, std::string message_type,
                                                Bytes body) {
  const auto client = client_;
  co_return co_await client->ask(addr, std::move(path), std::move(message_type), std::move(body));
}

}  // namespace korvane::system
