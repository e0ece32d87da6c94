/*
 * Implements cancellation tokens over shared latches: cancel() sets the token's latch, and child()
 * subscribes a callback on the parent's latch that sets the child's. The child holds the parent's
 * latch and its registration id, which ~ChildLatch uses to withdraw the callback.
 */
#include "core/runtime/cancellation.hpp"

namespace korvane::runtime {

detail::ChildLatch::~ChildLatch() {
  if (parent) parent->unsubscribe(registration);
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::Latch>()) {}

CancellationToken CancellationToken::child() const { return child(std::make_shared<detail::ChildLatch>()); }

CancellationToken CancellationToken::child(std::shared_ptr<detail::ChildLatch> state) const {
  state->parent = state_;
  // Captured weakly so the parent's subscription does not keep the child alive; a callback firing
  // after the child is gone does nothing.
  std::weak_ptr<detail::ChildLatch> weak = state;
  state->registration = state_->subscribe([weak] {
    if (auto alive = weak.lock()) alive->set();
  });
  return CancellationToken(std::move(state));
}

void CancellationToken::cancel() const { state_->set(); }

Task<void> CancellationToken::cancelled() const { return detail::Latch::wait(state_); }

std::uint64_t CancellationToken::subscribe(std::function<void()> callback) const {
  return state_->subscribe(std::move(callback));
}

bool CancellationToken::unsubscribe(std::uint64_t id) const { return state_->unsubscribe(id); }

}  // namespace korvane::runtime
