// Cooperative cancellation. Copies of a token share one state; a child token is
// cancelled together with its parent (and can be cancelled on its own without
// touching the parent); a child made from a cancelled token is born cancelled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/runtime/latch.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

namespace detail {

// A child token's state. It withdraws its registration from the parent when
// the last copy of the child goes, so long-lived parents do not collect dead
// children.
struct ChildLatch : Latch {
  std::shared_ptr<Latch> parent;
  std::uint64_t registration = 0;
  ~ChildLatch();
};

}  // namespace detail

class CancellationToken {
 public:
  // A fresh token, not cancelled.
  CancellationToken();

  CancellationToken child() const;
  // The same with a fresh state the caller allocated, for instance in a block
  // it shares with other state of the same lifetime.
  CancellationToken child(std::shared_ptr<detail::ChildLatch> state) const;
  // Idempotent; wakes every waiter and cancels every child.
  void cancel() const;
  bool is_cancelled() const noexcept { return state_->is_set(); }
  // Completes once the token is cancelled (at once when it already is). It
  // honours per-operation cancellation, so it can race other work in `||`.
  Task<void> cancelled() const;

  // For primitives that race their own waits against a token: runs the
  // callback on the cancelling thread (at once, returning 0, when already
  // cancelled); unsubscribe withdraws it.
  std::uint64_t subscribe(std::function<void()> callback) const;
  bool unsubscribe(std::uint64_t id) const;
  const std::shared_ptr<detail::Latch>& latch() const noexcept { return state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::Latch> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::Latch> state_;
};

}  // namespace korvane::runtime
