#include "core/runtime/task_handle.hpp"

namespace korvane::runtime {
namespace {

// What an empty handle waits on: a latch that is set from the start.
const std::shared_ptr<detail::Latch>& already_ended() {
  static const auto ended = [] {
    auto latch = std::make_shared<detail::Latch>();
    latch->set();
    return latch;
  }();
  return ended;
}

}  // namespace

Task<void> TaskHandle::join() const { return detail::Latch::wait(ended_ ? ended_ : already_ended()); }

Task<bool> TaskHandle::join_for(std::chrono::steady_clock::duration limit) const {
  return detail::Latch::wait_for(ended_ ? ended_ : already_ended(), limit);
}

}  // namespace korvane::runtime
