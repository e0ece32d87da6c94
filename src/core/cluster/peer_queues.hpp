// Gossip messages to peers, sent in the background: to each peer one at a
// time, in the order they were queued, so that a peer applies a removal after
// the registration it follows; to different peers at once, so that a peer that
// does not answer holds up neither the caller nor the others.
//
// Each peer's messages wait in two lanes. Announcements (what this node says
// of its own named instances) go first and are never dropped to make room for
// broadcasts; broadcasts (actor ids) go once no announcement waits. Each lane
// has its own bound, beyond which its oldest message is dropped. A batch (a
// run of messages made one by one as they go out) takes one place in the
// announcement lane, however many messages it makes, and is not dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "core/bytes.hpp"
#include "core/cluster/gossip_transport.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"

namespace korvane::cluster {

class PeerQueues : public std::enable_shared_from_this<PeerQueues> {
 public:
  // Messages waiting for one peer at most, in each lane; beyond, the lane's
  // oldest is dropped. Announcements have room for every removal of a node
  // with a few thousand names.
  static constexpr std::size_t kMaxQueued = 256;
  static constexpr std::size_t kMaxAnnouncements = 8192;

  enum class Lane { Announcement, Broadcast };

  // What a queued message depends on: kept until the message has been sent
  // (whatever the answer) or dropped, and asked just before it is sent
  // whether it is still to go.
  class Hold {
   public:
    virtual ~Hold() = default;
    virtual bool still_wanted() const { return true; }
  };

  // Messages made as they go out, in the announcement lane: each is made when
  // its turn comes, the next once it has been sent.
  class Batch {
   public:
    virtual ~Batch() = default;
    // The next message; none when the batch is done.
    virtual runtime::Task<std::shared_ptr<const Bytes>> next() = 0;
  };

  static std::shared_ptr<PeerQueues> create(std::shared_ptr<GossipTransport> transport);
  PeerQueues(const PeerQueues&) = delete;
  PeerQueues& operator=(const PeerQueues&) = delete;

  // Queues the message for the peer and returns at once. The answer is not
  // looked at.
  void send(SocketAddr peer, std::shared_ptr<const Bytes> message, Lane lane,
            std::shared_ptr<const Hold> hold = {});
  // Queues the batch for the peer, behind the announcements waiting for it.
  void send_batch(SocketAddr peer, std::shared_ptr<Batch> batch);
  // Queues the message ahead of every message waiting for the peer; it goes
  // out once the one under way, if any, has been sent.
  void send_first(SocketAddr peer, std::shared_ptr<const Bytes> message);
  // Messages (a batch counting as one) queued or under way.
  std::size_t unsent() const noexcept { return unsent_.load(); }
  // Completes once every message queued so far has been sent or dropped, or
  // when the limit has passed; true in the first case.
  runtime::Task<bool> flush(std::chrono::steady_clock::duration limit) const;

 private:
  explicit PeerQueues(std::shared_ptr<GossipTransport> transport) : transport_(std::move(transport)) {}

  struct Item {
    std::shared_ptr<const Bytes> message;
    std::shared_ptr<const Hold> hold;
    std::shared_ptr<Batch> batch;  // in place of the message
  };
  struct Queue {
    std::deque<Item> announcements;
    std::deque<Item> broadcasts;
    bool draining = false;
  };

  // Under the lock: takes the queue for the peer and, when nobody drains it
  // yet, marks it drained; true when the caller must start the drain.
  bool claim(Queue& queue);
  void start_drain(SocketAddr peer);
  // Sends the item's message, or every message of its batch, to the peer.
  runtime::Task<void> send_item(SocketAddr peer, Item& item);
  // Sends the peer's messages one after another until its queue is empty.
  static runtime::Task<void> drain(std::shared_ptr<PeerQueues> self, SocketAddr peer);

  std::shared_ptr<GossipTransport> transport_;
  std::atomic<std::size_t> unsent_{0};
  std::mutex mu_;
  std::map<SocketAddr, Queue> queues_;
};

}  // namespace korvane::cluster
