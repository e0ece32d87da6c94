// What the request bodies of one server connection may hold in memory together
// while they are being read. A request's own cap bounds one body; this bounds
// all of a connection's, so that bodies a peer leaves open cannot hold the cap
// once per stream. A body that finds too little left waits, unread, until
// another gives its share back: its stream's credit stays with the server
// meanwhile, so the peer is held back by flow control instead of refused.
//
// Shares count what a body holds (a buffer's capacity, not its length), and
// never more than the cap together; a body that declares its length takes its
// whole share before its first byte is read, so that bodies admitted together
// can all be completed.
//
// A share no larger than a stream's window is not counted and always finds
// room: flow control already lets the peer have that much of each stream in
// flight, unread, so such a body costs what the windows allow anyway, and a
// small body never waits behind a large one's declaration. Whatever holds the
// room may never give it back (a peer that declares a body and sends none of
// it), so a body waits for room for a while only (patience()).
//
// Used on the connection's context only; claims may outlive the connection.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/transport/http2/local_signal.hpp"

namespace korvane::transport::http2 {

class BodyBudget {
 public:
  // `small`: the largest share that is not counted (a stream's window);
  // `patience`: how long a body waits for room before it is refused.
  BodyBudget(std::size_t cap, std::size_t small, std::chrono::nanoseconds patience) noexcept
      : cap_(cap), small_(small), patience_(patience) {}

  std::size_t cap() const noexcept { return cap_; }
  // What the counted shares hold together.
  std::size_t held() const noexcept { return held_; }
  std::chrono::nanoseconds patience() const noexcept { return patience_; }
  // Why a body was refused for want of budget.
  std::string exceeded_text() const { return fmt::format("Request bodies on one connection exceed {} bytes", cap_); }

  // One body's share of a budget, given back when the claim is destroyed. A
  // claim on no budget holds anything.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(std::shared_ptr<BodyBudget> budget) noexcept : budget_(std::move(budget)) {}
    // Claims are moved only while they are not waiting.
    Claim(Claim&& other) noexcept : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        stop_waiting();
        release();
        budget_ = std::move(other.budget_);
        size_ = std::exchange(other.size_, 0);
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      stop_waiting();
      release();
    }

    // Makes the share `size` bytes; false, the share unchanged, when the
    // budget has not that much left.
    bool resize(std::size_t size) noexcept {
      if (!budget_) return true;
      const std::size_t now = budget_->counted(size_);
      const std::size_t next = budget_->counted(size);
      if (next > now && next - now > budget_->cap_ - std::min(budget_->held_, budget_->cap_)) return false;
      hold(size);
      return true;
    }
    void release() noexcept { hold(0); }
    std::size_t size() const noexcept { return size_; }
    const BodyBudget* budget() const noexcept { return budget_.get(); }

    // Waits for room to grow to `wanted` bytes, with `signal` woken whenever
    // a share is given back; the caller tries again after each wake-up and
    // stops waiting before it changes the share. False when waiting would
    // never end: `wanted` is past the cap, or the claim holds a counted share
    // and every other body holding one waits for room as well.
    bool start_waiting(LocalSignal& signal, std::size_t wanted) {
      if (!budget_ || wanted > budget_->cap_) return false;
      if (budget_->counted(size_) != 0 && budget_->stuck_holders() + 1 == budget_->holders_) return false;
      stop_waiting();
      signal_ = &signal;
      budget_->waiting_.push_back(this);
      return true;
    }
    void stop_waiting() noexcept {
      if (!budget_ || signal_ == nullptr) return;
      signal_ = nullptr;
      auto& waiting = budget_->waiting_;
      waiting.erase(std::remove(waiting.begin(), waiting.end(), this), waiting.end());
    }

   private:
    // Makes the share `size` bytes, room or not: resize() has checked.
    void hold(std::size_t size) noexcept {
      if (!budget_) return;
      const std::size_t now = budget_->counted(size_);
      const std::size_t next = budget_->counted(size);
      size_ = size;
      if (next == now) return;
      if ((now == 0) != (next == 0)) next == 0 ? --budget_->holders_ : ++budget_->holders_;
      budget_->held_ = budget_->held_ - now + next;
      if (next < now) budget_->wake_waiters();
    }

    std::shared_ptr<BodyBudget> budget_;
    std::size_t size_ = 0;
    LocalSignal* signal_ = nullptr;  // set while waiting for room

    friend class BodyBudget;
  };

 private:
  std::size_t counted(std::size_t share) const noexcept { return share > small_ ? share : 0; }
  // The claims waiting for room that hold a counted share. Few bodies wait at once.
  std::size_t stuck_holders() const noexcept {
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(),
                                                  [this](const Claim* claim) { return counted(claim->size_) != 0; }));
  }
  // Every waiting body tries again; one that still finds too little left
  // waits anew (a woken body resumes later, on the context).
  void wake_waiters() noexcept {
    auto woken = std::move(waiting_);
    waiting_.clear();
    for (auto* claim : woken) {
      auto* signal = std::exchange(claim->signal_, nullptr);
      signal->notify();
    }
  }

  std::size_t cap_;
  std::size_t small_;
  std::chrono::nanoseconds patience_;
  std::size_t held_ = 0;
  std::size_t holders_ = 0;  // claims holding a counted share
  std::vector<Claim*> waiting_;
};

}  // namespace korvane::transport::http2
