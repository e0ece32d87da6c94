// What the request bodies of one server connection may hold in memory together
// while they are being read. A request's own cap bounds one body; this bounds
// all of a connection's, so that bodies a peer leaves open cannot hold the cap
// once per stream. Flow control is untouched: bytes are counted as the reader
// keeps them, not withheld from the sender.
//
// Used on the connection's context only; claims may outlive the connection.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace korvane::transport::http2 {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) noexcept : cap_(cap) {}

  std::size_t cap() const noexcept { return cap_; }
  std::size_t held() const noexcept { return held_; }
  // Why a body was refused for want of budget.
  std::string exceeded_text() const { return fmt::format("Request bodies on one connection exceed {} bytes", cap_); }

  // One body's share of a budget, given back when the claim is destroyed. A
  // claim on no budget holds anything.
  class Claim {
   public:
    Claim() = default;
    explicit Claim(std::shared_ptr<BodyBudget> budget) noexcept : budget_(std::move(budget)) {}
    Claim(Claim&& other) noexcept : budget_(std::move(other.budget_)), size_(std::exchange(other.size_, 0)) {}
    Claim& operator=(Claim&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::move(other.budget_);
        size_ = std::exchange(other.size_, 0);
      }
      return *this;
    }
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    // Makes the share `size` bytes; false, the share unchanged, when the
    // budget has not that much left.
    bool resize(std::size_t size) noexcept {
      if (!budget_) return true;
      if (size > size_ && size - size_ > budget_->cap_ - budget_->held_) return false;
      budget_->held_ = budget_->held_ - size_ + size;
      size_ = size;
      return true;
    }
    void release() noexcept {
      if (budget_) budget_->held_ -= size_;
      size_ = 0;
    }
    std::size_t size() const noexcept { return size_; }
    const BodyBudget* budget() const noexcept { return budget_.get(); }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::size_t size_ = 0;
  };

 private:
  std::size_t cap_;
  std::size_t held_ = 0;
};

}  // namespace korvane::transport::http2
