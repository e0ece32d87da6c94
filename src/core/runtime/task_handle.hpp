// The handle of a spawned task: lets others learn when it has ended. Dropping
// it detaches the task, which keeps running; nothing aborts a task.
#pragma once

#include <chrono>
#include <memory>

#include "core/runtime/latch.hpp"
#include "core/runtime/task.hpp"

namespace korvane::runtime {

class TaskHandle {
 public:
  // A handle on nothing: counts as ended.
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::Latch> ended) : ended_(std::move(ended)) {}

  // True once the task has returned or ended with an exception.
  bool is_finished() const noexcept { return !ended_ || ended_->is_set(); }
  // Completes when the task has ended.
  Task<void> join() const;
  // True when the task ends within the limit (at once when it has already
  // ended); false when the time ran out, with the task left running.
  Task<bool> join_for(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<detail::Latch> ended_;
};

}  // namespace korvane::runtime
