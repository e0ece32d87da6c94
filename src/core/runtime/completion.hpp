// Building blocks of the suspending operations of the runtime's primitives.
//
// A suspended coroutine is represented by its completion handler. Whoever
// completes a wait (often another thread, holding the primitive's lock just long
// enough to take the handler out) resumes the coroutine by posting the handler
// to the coroutine's own executor: a resumption never runs inline on the
// waker's stack or thread.
#pragma once

#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace korvane::runtime::detail {

using boost::system::error_code;

// Where a suspended coroutine resumes. Nearly always a runtime context, whose
// executor is one pointer; any other executor is kept type-erased on the heap.
// Mailboxes keep a waiter each, so the common case stays small.
class ResumeExecutor {
 public:
  using IoExecutor = boost::asio::io_context::executor_type;

  ResumeExecutor() = default;
  explicit ResumeExecutor(const boost::asio::any_io_executor& executor) {
    if (const auto* io = executor.target<IoExecutor>()) {
      io_ = *io;
    } else {
      other_ = std::make_unique<boost::asio::any_io_executor>(executor);
    }
  }

  template <class F>
  void post(F&& f) const {
    if (other_) {
      boost::asio::post(*other_, std::forward<F>(f));
    } else {
      boost::asio::post(*io_, std::forward<F>(f));
    }
  }

  void swap(ResumeExecutor& other) noexcept {
    io_.swap(other.io_);
    other_.swap(other.other_);
  }

 private:
  std::optional<IoExecutor> io_;
  std::unique_ptr<boost::asio::any_io_executor> other_;
};

// A suspended coroutine: its completion handler and the executor it resumes on.
template <class... Args>
class Waiter {
 public:
  Waiter() = default;
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, Waiter>)
  explicit Waiter(H&& handler)
      : executor_(boost::asio::any_io_executor(boost::asio::get_associated_executor(handler))),
        handler_(std::forward<H>(handler)) {}

  Waiter(Waiter&&) noexcept = default;
  // Asio 1.81's own move assignment of any_completion_handler recurses without
  // end; swapping is sound.
  Waiter& operator=(Waiter&& other) noexcept {
    Waiter taken(std::move(other));
    executor_.swap(taken.executor_);
    handler_.swap(taken.handler_);
    return *this;
  }

  explicit operator bool() const noexcept { return static_cast<bool>(handler_); }

  // The slot through which the waiting operation can be cancelled. The type-
  // erased handler installs its own state on the coroutine's slot, so handlers
  // go here, never on the original handler's slot.
  boost::asio::cancellation_slot cancellation_slot() const { return handler_.get_cancellation_slot(); }

  // Posts the completion to the waiter's executor.
  template <class... Values>
  void resume(error_code ec, Values&&... values) && {
    executor_.post([handler = std::move(handler_), ec, ... values = Args(std::forward<Values>(values))]() mutable {
      std::move(handler)(ec, std::move(values)...);
    });
  }

 private:
  ResumeExecutor executor_;
  boost::asio::any_completion_handler<void(error_code, Args...)> handler_;
};

// Suspending operations are built as deferred operations: a coroutine awaits
// them directly, without a coroutine frame of their own.
template <class Signature, class Initiation>
auto suspend(Initiation&& initiation) {
  return boost::asio::async_initiate<const boost::asio::deferred_t&, Signature>(
      std::forward<Initiation>(initiation), boost::asio::deferred);
}

inline error_code aborted() { return boost::asio::error::operation_aborted; }

// Installs a per-operation cancellation handler for the waiter, when its
// operation can be cancelled. Must happen before the wait is published to other
// threads: once published, the operation may complete and its coroutine move on
// at any time. The handler stays installed after completion (as with Asio's own
// operations) and must then find nothing to cancel.
template <class... Args, class F>
void on_cancellation(Waiter<Args...>& waiter, F cancel) {
  auto slot = waiter.cancellation_slot();
  if (!slot.is_connected()) return;
  slot.assign([cancel = std::move(cancel)](boost::asio::cancellation_type type) mutable {
    if (type != boost::asio::cancellation_type::none) cancel();
  });
}

}  // namespace korvane::runtime::detail
