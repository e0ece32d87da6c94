/*
 * Implements the per-peer queues. send, send_batch and send_first put items into a peer's lanes
 * under one mutex and, when claim finds a turn that can go, start a sender task outside the lock.
 * Each sender loops on take, which picks the next item by lane, key and window. The sender then
 * either sends that item or asks its batch for the next message, and afterwards frees the key and
 * the window slot. The atomic unsent_ counts items from queueing until they are sent, dropped or
 * finished, and flush polls it.
 */
#include "core/cluster/peer_queues.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::cluster {
namespace {

constexpr std::string_view kTarget = "korvane_actor::cluster::gossip";

}  // namespace

std::shared_ptr<PeerQueues> PeerQueues::create(std::shared_ptr<GossipTransport> transport, Unsent unsent) {
  // The constructor is private, so the object is made with new inside the class rather than
  // through make_shared.
  return std::shared_ptr<PeerQueues>(new PeerQueues(std::move(transport), std::move(unsent)));
}

void PeerQueues::send(SocketAddr peer, std::shared_ptr<const Bytes> message, Lane lane,
                      std::shared_ptr<const Hold> hold, std::string key) {
  std::optional<Item> dropped;  // let go outside the lock: its hold may run code of its own
  bool first_drop = false;
  bool start = false;
  const bool announcement = lane == Lane::Announcement;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    auto& items = announcement ? queue.announcements : queue.broadcasts;
    items.push_back(Item{std::move(message), std::move(hold), {}, std::move(key), {}, announcement});
    // The count rises before the bound check so that a drop, which lowers it again, leaves it
    // matching the lanes.
    unsent_.fetch_add(1);
    if (items.size() > (announcement ? kMaxAnnouncements : kMaxQueued)) {
      // A batch keeps its place: it tells a peer what it missed.
      auto oldest = std::find_if(items.begin(), items.end(), [](const Item& i) { return !i.batch; });
      dropped.emplace(std::move(*oldest));
      items.erase(oldest);
      unsent_.fetch_sub(1);
      bool& overflowing = announcement ? queue.announcements_overflowing : queue.broadcasts_overflowing;
      // Only the first drop of a run is logged; take clears the flag once the lane empties.
      first_drop = !std::exchange(overflowing, true);
    }
    start = claim(queue);
  }
  if (first_drop) {
    if (announcement) {
      KLOG_WARN(kTarget, "Announcements to a peer passed their bound: it will be told again what it may have missed",
                {"peer", korvane::to_string(peer)}, {"bound", kMaxAnnouncements});
    } else {
      KLOG_WARN(kTarget, "Broadcasts to a peer passed their bound: the oldest are dropped",
                {"peer", korvane::to_string(peer)}, {"bound", kMaxQueued});
    }
  }
  if (dropped) lost(peer, *dropped);
  if (start) start_sender(peer);
}

void PeerQueues::send_batch(SocketAddr peer, std::shared_ptr<Batch> batch) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    queue.announcements.push_back(Item{{}, {}, std::move(batch), {}, {}, true});
    unsent_.fetch_add(1);
    start = claim(queue);
  }
  if (start) start_sender(peer);
}

void PeerQueues::send_first(SocketAddr peer, std::shared_ptr<const Bytes> message) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    // At the front and without a key, the message waits until nothing is under way or being made,
    // and then goes alone.
    queue.announcements.push_front(Item{std::move(message), {}, {}, {}, {}, true});
    unsent_.fetch_add(1);
    start = claim(queue);
  }
  if (start) start_sender(peer);
}

std::deque<PeerQueues::Item>& PeerQueues::lane(Queue& queue) {
  return queue.announcements.empty() ? queue.broadcasts : queue.announcements;
}

std::optional<std::size_t> PeerQueues::next_turn(Queue& queue) {
  if (queue.alone || queue.under_way >= kWindow) return std::nullopt;
  const auto& items = lane(queue);
  // A message whose key has one under way (and so every later one of that
  // key) is passed by those behind it, up to kScan of them; a batch and a
  // message that goes alone are passed by none.
  const std::size_t scan = std::min(items.size(), kScan);
  for (std::size_t i = 0; i < scan; ++i) {
    const Item& item = items[i];
    // A batch makes only one message at a time: while one is being made, the batch takes no turn.
    if (item.batch) return queue.making ? std::nullopt : std::optional<std::size_t>(i);
    if (item.key.empty()) {
      // It waits for every message under way, and for a message being made,
      // which would otherwise be sent after it.
      if (i == 0 && queue.under_way == 0 && !queue.making) return i;
      return std::nullopt;
    }
    // A keyed message goes when no message of its key is under way; later messages of that key
    // also find the key in keys, so they keep their order.
    if (!queue.keys.contains(item.key)) return i;
  }
  return std::nullopt;
}

std::optional<PeerQueues::Turn> PeerQueues::take(Queue& queue) {
  const auto at = next_turn(queue);
  if (!at) return std::nullopt;
  const bool announcement = !queue.announcements.empty();
  auto& items = lane(queue);
  // The batch stays in the lane and is not counted as under way; making holds back its next turn
  // until the message it makes has been queued ahead of it.
  if (items[*at].batch) {
    queue.making = true;
    return Turn{std::nullopt, items[*at].batch};
  }
  Turn turn{std::move(items[*at]), {}};
  items.erase(items.begin() + static_cast<std::ptrdiff_t>(*at));
  // An emptied lane ends a run of drops, so the next drop is logged again.
  if (items.empty()) (announcement ? queue.announcements_overflowing : queue.broadcasts_overflowing) = false;
  if (turn.item->key.empty()) {
    queue.alone = true;
  } else {
    queue.keys.insert(turn.item->key);
  }
  ++queue.under_way;
  return turn;
}

bool PeerQueues::claim(Queue& queue) {
  if (!next_turn(queue)) return false;
  // Each sender pulls turns in a loop, so several senders run at once, bounded by the window.
  ++queue.senders;
  return true;
}

void PeerQueues::start_sender(SocketAddr peer) {
  // Started outside the lock: the sender may begin on this thread at once.
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(), sender(shared_from_this(), peer));
}

void PeerQueues::lost(SocketAddr peer, const Item& item) {
  // A message made by a batch is reported to its batch, and a plain announcement to the callback;
  // a dropped or failed broadcast is reported to nobody.
  if (item.made_by) {
    item.made_by->unsent();
  } else if (item.announcement && item.message && on_unsent_) {
    on_unsent_(peer, *item.message);
  }
}

runtime::Task<void> PeerQueues::sender(std::shared_ptr<PeerQueues> self, SocketAddr peer) {
  for (;;) {
    std::optional<Turn> turn;
    bool another = false;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->queues_.find(peer);
      auto& queue = it->second;
      turn = take(queue);
      if (!turn) {
        // With no sender left nothing is under way, so nothing could wait.
        if (--queue.senders == 0) self->queues_.erase(it);
        co_return;
      }
      // Each taken turn tries to start one more sender, so up to kWindow sends overlap.
      another = claim(queue);
    }
    if (another) self->start_sender(peer);

    if (turn->batch) {
      auto made = co_await turn->batch->next();
      std::optional<Item> done;  // let go outside the lock, before it stops counting
      {
        std::lock_guard lock(self->mu_);
        auto& queue = self->queues_.at(peer);
        queue.making = false;
        auto& items = queue.announcements;
        auto at = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.batch == turn->batch; });
        if (made) {
          // Ahead of its batch, behind what was put first meanwhile.
          items.insert(at, Item{std::move(made->message), std::move(made->hold), {}, std::move(made->key),
                                turn->batch, true});
          self->unsent_.fetch_add(1);
        } else {
          done.emplace(std::move(*at));
          items.erase(at);
        }
      }
      turn.reset();
      if (done) {
        done.reset();
        self->unsent_.fetch_sub(1);
      }
      continue;
    }

    Item& item = *turn->item;
    bool failed = false;
    // A message whose hold no longer wants it is neither sent nor reported as lost.
    if (!item.hold || item.hold->still_wanted()) {
      Bytes copy = *item.message;
      auto reply = co_await self->transport_->send_gossip(peer, std::move(copy));
      failed = !reply.ok();
    }
    if (failed) self->lost(peer, item);
    {
      std::lock_guard lock(self->mu_);
      auto& queue = self->queues_.at(peer);
      // Freeing the key or the alone flag lets this loop's next take pass the messages that waited
      // for it.
      --queue.under_way;
      if (item.key.empty()) {
        queue.alone = false;
      } else {
        queue.keys.erase(item.key);
      }
    }
    // The item and its hold go before the count drops, so a flush that sees zero finds every hold
    // already let go.
    turn.reset();
    self->unsent_.fetch_sub(1);
  }
}

runtime::Task<bool> PeerQueues::flush(std::chrono::steady_clock::duration limit) const {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  // The count also includes messages queued after the call. The deadline is checked only between 5
  // ms sleeps, so it may be passed by up to one sleep.
  while (unsent_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await runtime::sleep_for(5ms);
  }
  co_return true;
}

}  // namespace korvane::cluster
