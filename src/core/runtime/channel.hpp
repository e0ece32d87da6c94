// A bounded first-in, first-out channel with many senders and one receiver.
//
// - A waiting send waits for room and fails only when the receiver is gone.
//   Senders waiting on a full channel are admitted in the order they came.
// - try_send never waits and tells a full channel from a closed one.
// - send_last never waits either: it queues a sender's last item past the
//   capacity when the channel is full (an error ending a stream that must be
//   seen, however full the stream is).
// - wait_for_room waits, sending nothing, until there is room or the receiver
//   is gone; a sender that must decide elsewhere whether to send at all (the
//   decision and the send being one step there) waits with it, then try_sends.
// - When the receiver goes, queued items are destroyed and every waiting sender
//   wakes with a failure (its item is destroyed too).
// - When every sender has gone, the receiver drains what is queued and then
//   sees the end.
// - recv(token) races the next item against a cancellation token; an item it
//   takes is always returned, never lost.
// - blocking_send and blocking_wait_for_room serve plain threads; the latter
//   waits for room for several items, so that a producer woken once fills
//   them all, and can race a cancellation token.
//
// Senders and the receiver may run on different threads and contexts: every
// wake-up is posted to the waiter's own executor.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>


#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/completion.hpp"
#include "core/runtime/ring_queue.hpp"
#include "core/runtime/small_mutex.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

// What try_send reports when it did not send.
enum class TrySendError { Full, Closed };

// Outcomes of a receive besides an item.
struct Closed {
  friend bool operator==(Closed, Closed) = default;
};
struct Cancelled {
  friend bool operator==(Cancelled, Cancelled) = default;
};

template <class T>
using Received = std::variant<T, Closed, Cancelled>;

namespace detail {

// Items stay in the queue until the receiver takes them: a waiting receiver is
// only told to look again, so an item can never be lost between a wake-up and
// a cancellation.
template <class T>
class ChannelState : public std::enable_shared_from_this<ChannelState<T>> {
 public:
  explicit ChannelState(std::size_t capacity) : capacity_(capacity) {}

  // --- senders -------------------------------------------------------------

  void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

  void drop_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    Waiter<> receiver;
    {
      std::lock_guard lock(mu_);
      receiver = take_receiver();
    }
    if (receiver) std::move(receiver).resume(error_code{});
  }

  // Sends without waiting; the item is moved from only when sent.
  std::optional<TrySendError> try_send(T& item) {
    std::unique_lock lock(mu_);
    return offer(lock, item);
  }

  // Queues the item whatever the capacity; false when the receiver is gone.
  bool push_last(T& item) {
    std::unique_lock lock(mu_);
    if (!receiver_alive_) return false;
    queue_.push_back(std::move(item));
    if (recv_waiter_) {
      auto receiver = take_receiver();
      lock.unlock();
      std::move(receiver).resume(error_code{});
    }
    return true;
  }

  static Task<bool> send(std::shared_ptr<ChannelState> self, T item) {
    std::optional<TrySendError> refused;
    {
      std::unique_lock lock(self->mu_);
      refused = self->offer(lock, item);
    }
    if (!refused) co_return true;
    if (*refused == TrySendError::Closed) co_return false;
    co_return co_await suspend<void(error_code, bool)>(
        [&self_in_frame = self, &item_in_frame = item](auto handler) {
          // The frame may be gone once the wait is published: work on copies.
          auto self = self_in_frame;
          const auto id = self->next_id_.fetch_add(1, std::memory_order_relaxed);
          Waiter<bool> waiter(std::move(handler));
          on_cancellation(waiter, [self, id] { self->cancel_send(id); });
          std::unique_lock lock(self->mu_);
          auto refused = self->offer(lock, item_in_frame);
          if (refused == TrySendError::Full) {
            self->send_waiters_.push_back(SendWaiter{id, std::move(item_in_frame), std::move(waiter), nullptr});
            return;
          }
          if (lock.owns_lock()) lock.unlock();
          std::move(waiter).resume(error_code{}, !refused.has_value());
        });
  }

  static Task<bool> wait_for_room(std::shared_ptr<ChannelState> self) {
    {
      std::lock_guard lock(self->mu_);
      if (!self->receiver_alive_) co_return false;
      if (self->queue_.size() < self->capacity_) co_return true;
    }
    co_return co_await suspend<void(error_code, bool)>([&self_in_frame = self](auto handler) {
      // The frame may be gone once the wait is published: work on copies.
      auto self = self_in_frame;
      const auto id = self->next_id_.fetch_add(1, std::memory_order_relaxed);
      Waiter<bool> waiter(std::move(handler));
      on_cancellation(waiter, [self, id] { self->cancel_room_wait(id); });
      std::unique_lock lock(self->mu_);
      if (self->receiver_alive_ && self->queue_.size() >= self->capacity_) {
        self->room_waiters_.push_back(RoomWaiter{id, std::move(waiter)});
        return;
      }
      const bool open = self->receiver_alive_;
      lock.unlock();
      std::move(waiter).resume(error_code{}, open);
    });
  }

  bool blocking_send(T item) {
    std::unique_lock lock(mu_);
    auto refused = offer(lock, item);
    if (!refused) return true;
    if (*refused == TrySendError::Closed) return false;
    BlockedSender blocked;
    const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
    send_waiters_.push_back(SendWaiter{id, std::move(item), {}, &blocked});
    blocked.wake.wait(lock, [&] { return blocked.done; });
    return blocked.sent;
  }

  bool blocking_wait_for_room(std::size_t room, const CancellationToken* token = nullptr) {
    // The token's callback may run after this wait has returned: it finds the
    // record by its id, only while the record is still on the list.
    const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t registration = 0;
    if (token != nullptr) {
      registration = token->subscribe([weak = this->weak_from_this(), id] {
        if (auto self = weak.lock()) self->stop_blocked_room_waiter(id);
      });
    }
    bool open = false;
    {
      std::unique_lock lock(mu_);
      BlockedRoomWaiter blocked{id, std::min(room, capacity_)};
      if (!receiver_alive_ || (token != nullptr && token->is_cancelled())) {
        open = false;
      } else if (has_room(blocked)) {
        open = true;
      } else {
        blocked_room_waiters_.push_back(&blocked);
        blocked.wake.wait(lock, [&] { return blocked.done; });
        open = blocked.open;
      }
    }
    if (token != nullptr) token->unsubscribe(registration);
    return open;
  }

  // --- receiver ------------------------------------------------------------

  // The next item, the end or the token's cancellation, as Out: Received<T>,
  // or std::optional<T> where only items count.
  // The next item, the end or the token's cancellation when one is there;
  // nothing when a receive would have to wait.
  std::optional<Received<T>> try_recv(const Latch* token) {
    std::optional<Received<T>> ready;
    std::optional<SendWaiter> admitted;
    std::list<RoomWaiter> roomy;
    {
      std::lock_guard lock(mu_);
      poll(token, ready, admitted);
      if (!room_waiters_.empty() && queue_.size() < capacity_) roomy.swap(room_waiters_);
      if (!blocked_room_waiters_.empty()) wake_blocked_room_waiters(true);
    }
    if (admitted) finish_send(std::move(*admitted), true);
    for (auto& waiting : roomy) std::move(waiting.waiter).resume(error_code{}, true);
    return ready;
  }

  // Completes once try_recv may find something. A deferred operation: it
  // needs no coroutine frame of its own. The state and the token must outlive
  // the operation object (they are taken up when the wait starts).
  auto wait(const std::shared_ptr<Latch>& token) {
    return suspend<void(error_code)>(
        [this, &token](auto handler) { this->wait_for_news(std::move(handler), token); });
  }

  // The next item, the end or the token's cancellation, as Out: Received<T>,
  // or std::optional<T> where only items count.
  template <class Out>
  static Task<Out> recv(std::shared_ptr<ChannelState> self, std::shared_ptr<Latch> token) {
    for (;;) {
      if (auto ready = self->try_recv(token.get())) {
        if constexpr (std::is_same_v<Out, Received<T>>) {
          co_return std::move(*ready);
        } else {
          if (ready->index() == 0) co_return Out(std::move(std::get<0>(*ready)));
          co_return Out();
        }
      }
      co_await self->wait(token);
    }
  }

  bool receiver_gone() {
    std::lock_guard lock(mu_);
    return !receiver_alive_;
  }

  std::size_t capacity() const noexcept { return capacity_; }

  std::size_t waiting_senders() {
    std::lock_guard lock(mu_);
    return send_waiters_.size() + room_waiters_.size() + blocked_room_waiters_.size();
  }

  bool receiver_waiting() {
    std::lock_guard lock(mu_);
    return recv_waiter_.has_value();
  }

  void drop_receiver() {
    RingQueue<T> queued;
    std::vector<SendWaiter> refused;
    std::list<RoomWaiter> roomless;
    std::shared_ptr<Latch> watched;
    std::uint64_t registration = 0;
    {
      std::lock_guard lock(mu_);
      receiver_alive_ = false;
      roomless.swap(room_waiters_);
      queued.swap(queue_);
      for (auto& waiter : send_waiters_) {
        if (waiter.blocked != nullptr) {
          // The blocked thread owns the record: wake it under the lock.
          waiter.blocked->done = true;
          waiter.blocked->sent = false;
          waiter.blocked->wake.notify_one();
          refused.push_back(SendWaiter{waiter.id, std::move(waiter.item), {}, nullptr});
        } else {
          refused.push_back(std::move(waiter));
        }
      }
      send_waiters_.clear();
      wake_blocked_room_waiters(false);
      watched.swap(watched_);
      registration = std::exchange(watched_registration_, 0);
    }
    if (watched) watched->unsubscribe(registration);
    for (auto& waiter : refused) finish_send(std::move(waiter), false);
    for (auto& waiting : roomless) std::move(waiting.waiter).resume(error_code{}, false);
    // Queued and refused items are destroyed here, outside the lock.
  }

 private:
  struct BlockedSender {
    std::condition_variable_any wake;
    bool done = false;
    bool sent = false;
  };

  struct BlockedRoomWaiter {
    std::uint64_t id;
    std::size_t room;
    std::condition_variable_any wake{};
    bool done = false;
    bool open = false;
  };

  // Under the lock: whether the room the waiter waits for is there.
  bool has_room(const BlockedRoomWaiter& waiter) const { return queue_.size() + waiter.room <= capacity_; }

  // Under the lock: wakes the blocked threads whose room is there (open), or
  // all of them (the receiver is gone). Each owns its record: it is woken
  // under the lock.
  void wake_blocked_room_waiters(bool open) {
    std::erase_if(blocked_room_waiters_, [&](BlockedRoomWaiter* waiter) {
      if (open && !has_room(*waiter)) return false;
      waiter->done = true;
      waiter->open = open;
      waiter->wake.notify_one();
      return true;
    });
  }

  // A blocked thread's token was cancelled: it wakes without room.
  void stop_blocked_room_waiter(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::erase_if(blocked_room_waiters_, [&](BlockedRoomWaiter* waiter) {
      if (waiter->id != id) return false;
      waiter->done = true;
      waiter->open = false;
      waiter->wake.notify_one();
      return true;
    });
  }

  struct SendWaiter {
    std::uint64_t id;
    T item;
    Waiter<bool> waiter;      // a suspended coroutine, or
    BlockedSender* blocked;   // a blocked plain thread
  };

  struct RoomWaiter {
    std::uint64_t id;
    Waiter<bool> waiter;
  };

  // Suspends the receiver until there is something to look at: an item, the
  // end, or the token's cancellation.
  template <class Handler>
  void wait_for_news(Handler handler, std::shared_ptr<Latch> token) {
    // The frame may be gone once the wait is published: keep the state alive.
    auto self = this->shared_from_this();
    const auto id = next_id_.fetch_add(1, std::memory_order_relaxed);
    Waiter<> waiter(std::move(handler));
    on_cancellation(waiter, [self, id] { self->cancel_recv(id); });
    std::shared_ptr<Latch> unwatched;
    std::uint64_t unwatched_registration = 0;
    bool watch = false;
    bool ready = false;
    {
      std::lock_guard lock(mu_);
      if (has_news(token.get())) {
        ready = true;
      } else {
        recv_waiter_.emplace(RecvWaiter{id, std::move(waiter), token.get()});
        // One subscription per token serves every wait on it.
        if (token && watched_ != token) {
          unwatched = std::exchange(watched_, token);
          unwatched_registration = std::exchange(watched_registration_, 0);
          watch = true;
        }
      }
    }
    if (ready) {
      std::move(waiter).resume(error_code{});
      return;
    }
    if (unwatched) unwatched->unsubscribe(unwatched_registration);
    if (watch) self->watch(token);
  }

  struct RecvWaiter {
    std::uint64_t id = 0;
    Waiter<> waiter;
    const Latch* token = nullptr;
  };

  // Registers for the token's cancellation, which wakes a receiver waiting on it.
  void watch(const std::shared_ptr<Latch>& token) {
    std::weak_ptr<ChannelState> weak = this->shared_from_this();
    const Latch* key = token.get();
    const auto registration = token->subscribe([weak, key] {
      if (auto self = weak.lock()) self->wake_for(key);
    });
    bool kept = false;
    {
      std::lock_guard lock(mu_);
      if (watched_ == token && receiver_alive_) {
        watched_registration_ = registration;
        kept = true;
      }
    }
    if (!kept) token->unsubscribe(registration);
  }

  void wake_for(const Latch* token) {
    Waiter<> receiver;
    {
      std::lock_guard lock(mu_);
      if (!recv_waiter_ || recv_waiter_->token != token) return;
      receiver = take_receiver();
    }
    std::move(receiver).resume(error_code{});
  }

  // Under the lock: whether a receive would return without waiting.
  bool has_news(const Latch* token) const {
    return !queue_.empty() || senders_.load(std::memory_order_acquire) == 0 || (token != nullptr && token->is_set());
  }

  // Under the lock: delivers the item or says why not. A waiting receiver is
  // taken and told after the lock is released.
  std::optional<TrySendError> offer(std::unique_lock<SmallMutex>& lock, T& item) {
    if (!receiver_alive_) return TrySendError::Closed;
    if (queue_.size() >= capacity_) return TrySendError::Full;
    queue_.push_back(std::move(item));
    if (recv_waiter_) {
      auto receiver = take_receiver();
      lock.unlock();
      std::move(receiver).resume(error_code{});
    }
    return std::nullopt;
  }

  // Under the lock: what a receive returns without waiting. An item taken from
  // a full queue admits the first waiting sender, to be woken by the caller.
  void poll(const Latch* token, std::optional<Received<T>>& ready, std::optional<SendWaiter>& admitted) {
    if (!queue_.empty()) {
      ready.emplace(std::in_place_index<0>, std::move(queue_.front()));
      queue_.pop_front();
      if (!send_waiters_.empty()) {
        auto& first = send_waiters_.front();
        queue_.push_back(std::move(first.item));
        if (first.blocked != nullptr) {
          first.blocked->done = true;
          first.blocked->sent = true;
          first.blocked->wake.notify_one();
        } else {
          admitted.emplace(std::move(first));
        }
        send_waiters_.pop_front();
      }
    } else if (senders_.load(std::memory_order_acquire) == 0) {
      ready.emplace(std::in_place_index<1>);
    } else if (token != nullptr && token->is_set()) {
      ready.emplace(std::in_place_index<2>);
    }
  }

  Waiter<> take_receiver() {
    if (!recv_waiter_) return {};
    Waiter<> waiter = std::move(recv_waiter_->waiter);
    recv_waiter_.reset();
    return waiter;
  }

  // Outside the lock.
  static void finish_send(SendWaiter waiter, bool sent) {
    if (waiter.waiter) std::move(waiter.waiter).resume(error_code{}, sent);
  }

  void cancel_recv(std::uint64_t id) {
    Waiter<> receiver;
    {
      std::lock_guard lock(mu_);
      if (!recv_waiter_ || recv_waiter_->id != id) return;
      receiver = take_receiver();
    }
    std::move(receiver).resume(aborted());
  }

  // Under the lock: the waiter with this id, taken off the list.
  template <class W>
  static std::optional<W> take_waiter(std::list<W>& waiters, std::uint64_t id) {
    for (auto it = waiters.begin(); it != waiters.end(); ++it) {
      if (it->id == id) {
        std::optional<W> taken(std::move(*it));
        waiters.erase(it);
        return taken;
      }
    }
    return std::nullopt;
  }

  void cancel_send(std::uint64_t id) {
    std::optional<SendWaiter> waiter = [&] {
      std::lock_guard lock(mu_);
      return take_waiter(send_waiters_, id);
    }();
    if (waiter) std::move(waiter->waiter).resume(aborted(), false);
  }

  void cancel_room_wait(std::uint64_t id) {
    std::optional<RoomWaiter> waiter = [&] {
      std::lock_guard lock(mu_);
      return take_waiter(room_waiters_, id);
    }();
    if (waiter) std::move(waiter->waiter).resume(aborted(), false);
  }

  const std::size_t capacity_;
  std::atomic<std::size_t> senders_{1};
  std::atomic<std::uint64_t> next_id_{1};
  SmallMutex mu_;
  RingQueue<T> queue_;
  bool receiver_alive_ = true;
  std::optional<RecvWaiter> recv_waiter_;
  std::list<SendWaiter> send_waiters_;
  // Woken, all of them, when a receive leaves room.
  std::list<RoomWaiter> room_waiters_;
  // Plain threads waiting for room for a number of items.
  std::vector<BlockedRoomWaiter*> blocked_room_waiters_;
  // The token the receiver's waits are subscribed to.
  std::shared_ptr<Latch> watched_;
  std::uint64_t watched_registration_ = 0;
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
Result<std::pair<Sender<T>, Receiver<T>>> channel(std::size_t capacity);

// A sending end; copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    Sender(other).swap(*this);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    Sender(std::move(other)).swap(*this);
    return *this;
  }
  ~Sender() {
    if (state_) state_->drop_sender();
  }

  // Waits for room; false when the receiver is gone (the item is dropped).
  // Abandoning the wait (per-operation cancellation) withdraws the item.
  Task<bool> send(T item) const { return detail::ChannelState<T>::send(state_, std::move(item)); }
  // Never waits. The item is moved from only when it was sent.
  std::optional<TrySendError> try_send(T&& item) const { return state_->try_send(item); }
  // Never waits: queues the item after those queued, past the capacity when
  // the channel is full, so that it takes no slot a reader must free first.
  // For a sender's last item; whatever is sent afterwards comes after it.
  // False when the receiver is gone (the item is dropped).
  bool send_last(T&& item) const { return state_->push_last(item); }
  // Waits, sending nothing, until the channel has room (true) or the receiver
  // is gone (false). The room is not reserved: another sender may take it
  // first. Abandoning the wait (per-operation cancellation) leaves nothing.
  Task<bool> wait_for_room() const { return detail::ChannelState<T>::wait_for_room(state_); }
  // True once the receiver is gone: every later send fails.
  bool is_closed() const { return state_->receiver_gone(); }
  // For plain threads only: blocks the thread until there is room. A runtime
  // thread must never call it (it may be the thread the receiver needs).
  bool blocking_send(T item) const { return state_->blocking_send(std::move(item)); }
  // For plain threads only: blocks the thread until the channel has room for
  // `room` items (at most its capacity; true), or the receiver is gone or the
  // token, if any, is cancelled (false). Nothing is sent, and the room is not
  // reserved.
  bool blocking_wait_for_room(std::size_t room, const CancellationToken* token = nullptr) const {
    return state_->blocking_wait_for_room(room, token);
  }
  // How many senders, tasks and threads, wait on the channel now, in a send
  // or a wait for room. Tells a caller that a wait has begun or been ended;
  // it may change as soon as it is read.
  std::size_t waiting() const { return state_->waiting_senders(); }
  // Takes what is queued now, and what the senders waiting for room then
  // send, as the receiver would take it: for a sender that answers the items
  // in place of a receiver that will not take them. The receiver gets what
  // comes after.
  std::vector<T> take_queued() const {
    std::vector<T> taken;
    const std::size_t most = state_->capacity() + state_->waiting_senders();
    while (taken.size() < most) {
      auto next = state_->try_recv(nullptr);
      if (!next || next->index() != 0) break;
      taken.push_back(std::move(std::get<0>(*next)));
    }
    return taken;
  }

  void swap(Sender& other) noexcept { state_.swap(other.state_); }

 private:
  template <class U>
  friend Result<std::pair<Sender<U>, Receiver<U>>> channel(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// The one receiving end.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    Receiver(std::move(other)).swap(*this);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (state_) state_->drop_receiver();
  }

  // The next item; nothing once every sender is gone and the queue is drained.
  // Abandoning the wait through per-operation cancellation takes nothing.
  Task<std::optional<T>> recv() const {
    return detail::ChannelState<T>::template recv<std::optional<T>>(state_, nullptr);
  }
  // The next item, Closed, or Cancelled when the token is cancelled first. An
  // item already queued is returned even when the token is cancelled.
  Task<Received<T>> recv(const CancellationToken& token) const {
    return detail::ChannelState<T>::template recv<Received<T>>(state_, token.latch());
  }
  // The parts of recv(token) for loops that keep their own frames small: what
  // recv(token) would return without waiting (nothing when it would wait), and
  // a wait, needing no frame of its own, for the moment it may find something.
  std::optional<Received<T>> try_recv(const CancellationToken& token) const {
    return state_->try_recv(token.latch().get());
  }
  // The receiver and the token must outlive the returned operation.
  auto wait(const CancellationToken& token) const { return state_->wait(token.latch()); }
  // Whether a receive waits for news now; it may change as soon as it is read.
  bool waiting() const { return state_->receiver_waiting(); }

  void swap(Receiver& other) noexcept { state_.swap(other.state_); }

 private:
  template <class U>
  friend Result<std::pair<Sender<U>, Receiver<U>>> channel(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most capacity items; a capacity of 0 is refused.
template <class T>
Result<std::pair<Sender<T>, Receiver<T>>> channel(std::size_t capacity) {
  if (capacity == 0) return RuntimeError::invalid_config("capacity", "0", "must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return std::pair<Sender<T>, Receiver<T>>(Sender<T>(state), Receiver<T>(state));
}

}  // namespace korvane::runtime
