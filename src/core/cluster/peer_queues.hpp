// Gossip messages to peers, sent in the background: to each peer several at
// once over its connection, up to kWindow, in the order they were queued;
// messages of one key (one path, one actor) one at a time, so that a peer
// applies a removal after the registration it follows (the others pass a
// message that waits for its key); to different peers
// independently, so that a peer that does not answer holds up neither the
// caller nor the others. A message queued without a key goes alone: once
// every message before it has been answered, and nothing goes beside it.
//
// Each peer's messages wait in two lanes. Announcements (what this node says
// of its own named instances) go first and are never dropped to make room for
// broadcasts; broadcasts (actor ids) go once no announcement waits. Each lane
// has its own bound, beyond which its oldest message is dropped (logged once
// for each run of drops). A batch (a run of messages made one by one as they
// go out) takes one place in the announcement lane, however many messages it
// makes, and is not dropped. An announcement that is dropped, or whose send
// fails, is handed to the queues' `unsent` callback, so that the peer can be
// told again; a batch is told of its own messages that were.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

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
  // Messages under way to one peer at once; messages that wait for one of
  // their key are passed by at most kScan behind them.
  static constexpr std::size_t kWindow = 32;
  static constexpr std::size_t kScan = 2 * kWindow;

  enum class Lane { Announcement, Broadcast };

  // What a queued message depends on: kept until the message has been sent
  // (whatever the answer) or dropped, and asked just before it is sent
  // whether it is still to go.
  class Hold {
   public:
    virtual ~Hold() = default;
    virtual bool still_wanted() const { return true; }
  };

  // One message with its key (empty: it goes alone) and what it depends on.
  struct Outgoing {
    std::shared_ptr<const Bytes> message;
    std::string key;
    std::shared_ptr<const Hold> hold;
  };

  // Messages made as they go out, in the announcement lane: each is made when
  // its turn comes; the next may be made while earlier ones are under way.
  class Batch {
   public:
    virtual ~Batch() = default;
    // The next message; none when the batch is done.
    virtual runtime::Task<std::optional<Outgoing>> next() = 0;
    // A message of the batch was dropped or its send failed. Called on the
    // thread that found it, outside the queues' lock.
    virtual void unsent() {}
  };

  // An announcement not sent to the peer: dropped at the bound, or its send
  // failed.
  using Unsent = std::function<void(SocketAddr peer, const Bytes& message)>;

  static std::shared_ptr<PeerQueues> create(std::shared_ptr<GossipTransport> transport, Unsent unsent = {});
  PeerQueues(const PeerQueues&) = delete;
  PeerQueues& operator=(const PeerQueues&) = delete;

  // Queues the message for the peer and returns at once. The answer is
  // looked at only for failure.
  void send(SocketAddr peer, std::shared_ptr<const Bytes> message, Lane lane,
            std::shared_ptr<const Hold> hold = {}, std::string key = {});
  // Queues the batch for the peer, behind the announcements waiting for it.
  void send_batch(SocketAddr peer, std::shared_ptr<Batch> batch);
  // Queues the message ahead of every message waiting for the peer; it goes
  // out alone, once those under way have been answered.
  void send_first(SocketAddr peer, std::shared_ptr<const Bytes> message);
  // Messages (a batch counting as one, with the messages it has made and not
  // sent yet) queued or under way.
  std::size_t unsent() const noexcept { return unsent_.load(); }
  // Completes once every message queued so far has been sent or dropped, or
  // when the limit has passed; true in the first case.
  runtime::Task<bool> flush(std::chrono::steady_clock::duration limit) const;

 private:
  PeerQueues(std::shared_ptr<GossipTransport> transport, Unsent unsent)
      : transport_(std::move(transport)), on_unsent_(std::move(unsent)) {}

  struct Item {
    std::shared_ptr<const Bytes> message;
    std::shared_ptr<const Hold> hold;
    std::shared_ptr<Batch> batch;  // in place of the message
    std::string key;
    std::shared_ptr<Batch> made_by;  // the batch that made the message
    bool announcement = true;
  };
  struct Queue {
    std::deque<Item> announcements;
    std::deque<Item> broadcasts;
    std::size_t senders = 0;      // tasks sending to the peer
    std::size_t under_way = 0;    // messages sent and not answered yet
    std::set<std::string> keys;   // of the messages under way
    bool alone = false;           // a message that goes alone is under way
    bool making = false;          // the batch in front is making a message
    bool announcements_overflowing = false;
    bool broadcasts_overflowing = false;
  };
  // What a sender takes next.
  struct Turn {
    std::optional<Item> item;      // a message to send
    std::shared_ptr<Batch> batch;  // or a batch to make its next message
  };

  // Under the lock: the lane messages are taken from (announcements while
  // any wait), and where in it the next turn is; none when nothing can go now.
  static std::deque<Item>& lane(Queue& queue);
  static std::optional<std::size_t> next_turn(Queue& queue);
  // Under the lock: takes the next turn; none when nothing can go now.
  static std::optional<Turn> take(Queue& queue);
  // Under the lock: counts one more sender when one is needed and may run;
  // true when the caller must start it.
  static bool claim(Queue& queue);
  void start_sender(SocketAddr peer);
  // An announcement that will not reach the peer.
  void lost(SocketAddr peer, const Item& item);
  // Sends the peer's messages while there are some it can take.
  static runtime::Task<void> sender(std::shared_ptr<PeerQueues> self, SocketAddr peer);

  std::shared_ptr<GossipTransport> transport_;
  Unsent on_unsent_;
  std::atomic<std::size_t> unsent_{0};
  std::mutex mu_;
  std::map<SocketAddr, Queue> queues_;
};

}  // namespace korvane::cluster
