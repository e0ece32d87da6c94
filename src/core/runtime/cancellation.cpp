#include "core/runtime/cancellation.hpp"

namespace korvane::runtime {
namespace {

// A child's state withdraws its registration from the parent when the last copy
// of the child goes, so long-lived parents do not collect dead children.
struct ChildState : detail::Latch {
  std::shared_ptr<detail::Latch> parent;
  std::uint64_t registration = 0;
  ~ChildState() { parent->unsubscribe(registration); }
};

}  // namespace

CancellationToken::CancellationToken() : state_(std::make_shared<detail::Latch>()) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<ChildState>();
  child->parent = state_;
  std::weak_ptr<ChildState> weak = child;
  child->registration = state_->subscribe([weak] {
    if (auto alive = weak.lock()) alive->set();
  });
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { state_->set(); }

Task<void> CancellationToken::cancelled() const { return detail::Latch::wait(state_); }

std::uint64_t CancellationToken::subscribe(std::function<void()> callback) const {
  return state_->subscribe(std::move(callback));
}

bool CancellationToken::unsubscribe(std::uint64_t id) const { return state_->unsubscribe(id); }

}  // namespace korvane::runtime
