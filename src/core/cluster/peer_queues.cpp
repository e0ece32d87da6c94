#include "core/cluster/peer_queues.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/runtime/runtime.hpp"

namespace korvane::cluster {

std::shared_ptr<PeerQueues> PeerQueues::create(std::shared_ptr<GossipTransport> transport) {
  return std::shared_ptr<PeerQueues>(new PeerQueues(std::move(transport)));
}

void PeerQueues::send(SocketAddr peer, std::shared_ptr<const Bytes> message, Lane lane,
                      std::shared_ptr<const Hold> hold) {
  std::optional<Item> dropped;  // let go outside the lock: its hold may run code of its own
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    const bool announcement = lane == Lane::Announcement;
    auto& items = announcement ? queue.announcements : queue.broadcasts;
    items.push_back(Item{std::move(message), std::move(hold), {}});
    unsent_.fetch_add(1);
    if (items.size() > (announcement ? kMaxAnnouncements : kMaxQueued)) {
      // A batch keeps its place: it tells a peer what it missed.
      auto oldest = std::find_if(items.begin(), items.end(), [](const Item& i) { return !i.batch; });
      dropped.emplace(std::move(*oldest));
      items.erase(oldest);
      unsent_.fetch_sub(1);
    }
    start = claim(queue);
  }
  if (start) start_drain(peer);
}

void PeerQueues::send_batch(SocketAddr peer, std::shared_ptr<Batch> batch) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    queue.announcements.push_back(Item{{}, {}, std::move(batch)});
    unsent_.fetch_add(1);
    start = claim(queue);
  }
  if (start) start_drain(peer);
}

void PeerQueues::send_first(SocketAddr peer, std::shared_ptr<const Bytes> message) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    Queue& queue = queues_[peer];
    queue.announcements.push_front(Item{std::move(message), {}, {}});
    unsent_.fetch_add(1);
    start = claim(queue);
  }
  if (start) start_drain(peer);
}

bool PeerQueues::claim(Queue& queue) {
  if (queue.draining) return false;
  queue.draining = true;
  return true;
}

void PeerQueues::start_drain(SocketAddr peer) {
  // Started outside the lock: the drain may begin on this thread at once.
  runtime::spawn(runtime::Runtime::get().local_or_next_executor(), drain(shared_from_this(), peer));
}

runtime::Task<void> PeerQueues::drain(std::shared_ptr<PeerQueues> self, SocketAddr peer) {
  for (;;) {
    std::optional<Item> item;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->queues_.find(peer);
      auto& queue = it->second;
      auto& items = queue.announcements.empty() ? queue.broadcasts : queue.announcements;
      if (items.empty()) {
        self->queues_.erase(it);
        co_return;
      }
      item.emplace(std::move(items.front()));
      items.pop_front();
    }
    co_await self->send_item(peer, *item);
    item.reset();
    self->unsent_.fetch_sub(1);
  }
}

runtime::Task<void> PeerQueues::send_item(SocketAddr peer, Item& item) {
  if (!item.batch) {
    if (item.hold && !item.hold->still_wanted()) co_return;
    Bytes copy = *item.message;
    (void)co_await transport_->send_gossip(peer, std::move(copy));
    co_return;
  }
  for (;;) {
    auto message = co_await item.batch->next();
    if (!message) co_return;
    Bytes copy = *message;
    (void)co_await transport_->send_gossip(peer, std::move(copy));
  }
}

runtime::Task<bool> PeerQueues::flush(std::chrono::steady_clock::duration limit) const {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (unsent_.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) co_return false;
    co_await runtime::sleep_for(5ms);
  }
  co_return true;
}

}  // namespace korvane::cluster
