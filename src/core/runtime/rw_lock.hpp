// An asynchronous reader-writer lock around a value. Waiting for it suspends the
// task, never the thread. Many readers or one writer hold it at a time; waiters
// are admitted in the order they came, so a waiting writer holds back readers
// that come after it. A guard releases the lock when it goes; guards keep the
// lock's state alive, so they may outlive the RwLock object itself.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/runtime/completion.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

namespace detail {

class RwLockState {
 public:
  RwLockState() = default;
  RwLockState(const RwLockState&) = delete;
  RwLockState& operator=(const RwLockState&) = delete;

  // Completes once the lock is held in the given mode. Abandoning the wait
  // (per-operation cancellation) leaves the lock untouched.
  static Task<void> acquire(std::shared_ptr<RwLockState> self, bool exclusive);
  // Takes the lock in the given mode if that needs no wait.
  bool try_acquire(bool exclusive);
  // Gives back one hold of the given mode and admits whoever may go next.
  void release(bool exclusive);
  // How many waits are queued now.
  std::size_t waiting() const;

 private:
  struct Pending {
    std::uint64_t id;
    bool exclusive;
    Waiter<> waiter;
  };

  // Under the lock: whether a newcomer may take the lock at once.
  bool can_take(bool exclusive) const;
  void take(bool exclusive);
  // Under the lock: moves the waiters that may go now out of the queue.
  std::list<Pending> admit();
  void cancel(std::uint64_t id);
  static void resume_all(std::list<Pending> admitted);

  mutable std::mutex mu_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::uint64_t next_id_ = 1;
  std::list<Pending> queue_;
};

template <class T>
struct RwLockCell : RwLockState {
  template <class... Args>
  explicit RwLockCell(Args&&... args) : value(std::forward<Args>(args)...) {}
  T value;
};

}  // namespace detail

template <class T>
class RwLock {
  using Cell = detail::RwLockCell<T>;

 public:
  // Holds the lock in one mode until it goes.
  template <bool Exclusive>
  class Guard {
    using Value = std::conditional_t<Exclusive, T, const T>;

   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&& other) noexcept {
      Guard(std::move(other)).swap(*this);
      return *this;
    }
    ~Guard() {
      if (cell_) cell_->release(Exclusive);
    }
    Value& operator*() const noexcept { return cell_->value; }
    Value* operator->() const noexcept { return &cell_->value; }
    void swap(Guard& other) noexcept { cell_.swap(other.cell_); }

   private:
    friend class RwLock;
    explicit Guard(std::shared_ptr<Cell> cell) : cell_(std::move(cell)) {}
    std::shared_ptr<Cell> cell_;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  template <class... Args>
    requires std::is_constructible_v<T, Args...>
  explicit RwLock(Args&&... args) : cell_(std::make_shared<Cell>(std::forward<Args>(args)...)) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard> read() const {
    co_await detail::RwLockState::acquire(cell_, false);
    co_return ReadGuard(cell_);
  }

  // The read side at once, or nothing when that would mean waiting.
  std::optional<ReadGuard> try_read() const {
    if (!cell_->try_acquire(false)) return std::nullopt;
    return ReadGuard(cell_);
  }

  Task<WriteGuard> write() {
    co_await detail::RwLockState::acquire(cell_, true);
    co_return WriteGuard(cell_);
  }

  // How many reads and writes wait for their turn now (a snapshot).
  std::size_t waiting() const { return cell_->waiting(); }

 private:
  std::shared_ptr<Cell> cell_;
};

}  // namespace korvane::runtime
