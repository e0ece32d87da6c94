// How a node's naming backend reaches other nodes over HTTP/2: gossip goes
// through the node's transport, a worker's calls to its head through a client
// of the worker's own.
#pragma once

#include <memory>

#include "core/cluster/backends/head_client.hpp"
#include "core/cluster/gossip_transport.hpp"
#include "core/transport/http2/client.hpp"
#include "core/transport/http2/transport.hpp"

namespace korvane::system {

class Http2GossipLink final : public cluster::GossipTransport {
 public:
  explicit Http2GossipLink(std::shared_ptr<transport::http2::Http2Transport> transport)
      : transport_(std::move(transport)) {}

  runtime::Task<Result<std::optional<Bytes>>> send_gossip(SocketAddr peer, Bytes body) override;

 private:
  std::shared_ptr<transport::http2::Http2Transport> transport_;
};

class Http2HeadLink final : public cluster::backends::HeadClient {
 public:
  explicit Http2HeadLink(std::shared_ptr<transport::http2::Http2Client> client) : client_(std::move(client)) {}

  runtime::Task<Result<void>> tell(SocketAddr addr, std::string path, std::string message_type, Bytes body) override;
  runtime::Task<Result<Bytes>> ask(SocketAddr addr, std::string path, std::string message_type, Bytes body) override;

 private:
  std::shared_ptr<transport::http2::Http2Client> client_;
};

}  // namespace korvane::system
