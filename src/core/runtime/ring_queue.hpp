// A first-in, first-out queue in one circular buffer that is allocated on the
// first push, doubles when full, and is given back once the queue has drained
// after growing large. An empty queue costs no allocation, which matters for
// the many mailboxes that sit idle.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace korvane::runtime {

template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(const RingQueue&) = delete;
  RingQueue& operator=(const RingQueue&) = delete;
  RingQueue(RingQueue&& other) noexcept { swap(other); }
  RingQueue& operator=(RingQueue&& other) noexcept {
    RingQueue(std::move(other)).swap(*this);
    return *this;
  }
  ~RingQueue() { release(); }

  bool empty() const noexcept { return size_ == 0; }
  std::size_t size() const noexcept { return size_; }

  T& front() noexcept { return slots_[head_]; }

  void push_back(T&& item) {
    if (size_ == capacity_) grow();
    ::new (static_cast<void*>(&slots_[(head_ + size_) % capacity_])) T(std::move(item));
    ++size_;
  }

  void pop_front() {
    std::destroy_at(&slots_[head_]);
    head_ = (head_ + 1) % capacity_;
    --size_;
    if (size_ == 0) {
      head_ = 0;
      if (capacity_ > kKeptCapacity) release();
    }
  }

  void swap(RingQueue& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

 private:
  static constexpr std::size_t kFirstCapacity = 4;
  // A drained buffer larger than this is given back.
  static constexpr std::size_t kKeptCapacity = 64;

  void grow() {
    const std::size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
    T* slots = std::allocator<T>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      T& from = slots_[(head_ + i) % capacity_];
      ::new (static_cast<void*>(&slots[i])) T(std::move(from));
      std::destroy_at(&from);
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  void release() noexcept {
    while (size_ > 0) {
      std::destroy_at(&slots_[head_]);
      head_ = (head_ + 1) % capacity_;
      --size_;
    }
    if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, capacity_);
    slots_ = nullptr;
    capacity_ = 0;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace korvane::runtime
