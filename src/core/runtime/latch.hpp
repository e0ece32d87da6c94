// A flag that is set once and wakes everything waiting for it: the shared core
// of cancellation tokens and task handles.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "core/runtime/small_mutex.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime::detail {

class Latch {
 public:
  using Callback = std::function<void()>;

  // Sets the flag; true for the one call that set it. Every registered callback
  // then runs on the calling thread, outside the lock, in registration order.
  bool set();
  bool is_set() const noexcept { return set_.load(std::memory_order_acquire); }

  // Registers a callback for the moment the flag is set and returns its id.
  // When the flag is already set the callback runs at once and the id is 0.
  std::uint64_t subscribe(Callback callback);
  // Withdraws a registration; true when it was still pending (it will never
  // run). Unknown ids, 0 included, are ignored.
  bool unsubscribe(std::uint64_t id);

  // Completes once the flag is set, at once when it already is. Honours
  // per-operation cancellation (it can lose a race in `||`).
  static Task<void> wait(std::shared_ptr<Latch> latch);
  // True when the flag is set within the duration.
  static Task<bool> wait_for(std::shared_ptr<Latch> latch, std::chrono::steady_clock::duration limit);

 private:
  using Callbacks = std::map<std::uint64_t, Callback>;

  SmallMutex mu_;
  std::atomic<bool> set_{false};
  std::uint64_t next_id_ = 1;
  // One registration lives inline (most latches never hold more than one);
  // the others in a table made when needed. first_id_ 0: the slot is free.
  std::uint64_t first_id_ = 0;
  Callback first_;
  std::unique_ptr<Callbacks> more_;
};

}  // namespace korvane::runtime::detail
