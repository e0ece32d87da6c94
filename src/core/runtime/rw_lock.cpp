/*
 * Implements a first-come reader-writer lock for tasks. acquire takes the lock at once when
 * can_take allows; otherwise it queues a Pending entry in arrival order and suspends. release and
 * cancel update the counts, then admit() moves every waiter at the head that now fits. Those
 * waiters are resumed only after mu_ is dropped. can_take refuses whenever anyone is queued, so a
 * new reader never overtakes a waiting writer.
 */
#include "core/runtime/rw_lock.hpp"

namespace korvane::runtime::detail {

Task<void> RwLockState::acquire(std::shared_ptr<RwLockState> self, bool exclusive) {
  {
    std::lock_guard lock(self->mu_);
    // Fast path: no suspension is built when the lock is free.
    if (self->can_take(exclusive)) {
      self->take(exclusive);
      co_return;
    }
  }
  co_await suspend<void(error_code)>([&self_in_frame = self, exclusive](auto handler) {
    // The frame may be gone once the wait is published: work on a copy.
    auto self = self_in_frame;
    Waiter<> waiter(std::move(handler));
    std::unique_lock lock(self->mu_);
    const auto id = self->next_id_++;
    // A weak pointer, so a pending cancellation slot does not keep the state alive; the id lets
    // cancel find this entry.
    on_cancellation(waiter, [weak = std::weak_ptr<RwLockState>(self), id] {
      if (auto alive = weak.lock()) alive->cancel(id);
    });
    // Checked again under the lock, since the state may have changed after the fast path.
    if (self->can_take(exclusive)) {
      self->take(exclusive);
      lock.unlock();
      std::move(waiter).resume(error_code{});
      return;
    }
    self->queue_.push_back(Pending{id, exclusive, std::move(waiter)});
  });
}

bool RwLockState::try_acquire(bool exclusive) {
  std::lock_guard lock(mu_);
  if (!can_take(exclusive)) return false;
  take(exclusive);
  return true;
}

bool RwLockState::can_take(bool exclusive) const {
  // Example: one reader holds the lock and a writer is queued; a new reader is refused here, so
  // the writer is not starved.
  if (!queue_.empty() || writer_) return false;
  return !exclusive || readers_ == 0;
}

void RwLockState::take(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

std::list<RwLockState::Pending> RwLockState::admit() {
  std::list<Pending> admitted;
  // Example: after a writer releases, a queue of R, R, W, R admits both readers. It stops at W
  // because readers_ is 2, and the last R stays behind W.
  while (!queue_.empty() && !writer_) {
    auto& first = queue_.front();
    if (first.exclusive && readers_ > 0) break;
    take(first.exclusive);
    admitted.splice(admitted.end(), queue_, queue_.begin());
  }
  return admitted;
}

void RwLockState::release(bool exclusive) {
  std::list<Pending> admitted;
  {
    std::lock_guard lock(mu_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    admitted = admit();
  }
  resume_all(std::move(admitted));
}

void RwLockState::cancel(std::uint64_t id) {
  std::list<Pending> cancelled;
  std::list<Pending> admitted;
  {
    std::lock_guard lock(mu_);
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        cancelled.splice(cancelled.end(), queue_, it);
        break;
      }
    }
    // A writer leaving the head of the queue may let the readers behind it in.
    if (!cancelled.empty()) admitted = admit();
  }
  // Resumed outside the lock, like the admitted waiters.
  for (auto& pending : cancelled) std::move(pending.waiter).resume(aborted());
  resume_all(std::move(admitted));
}

std::size_t RwLockState::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void RwLockState::resume_all(std::list<Pending> admitted) {
  for (auto& pending : admitted) std::move(pending.waiter).resume(error_code{});
}

}  // namespace korvane::runtime::detail
