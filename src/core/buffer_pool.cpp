#include "core/buffer_pool.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/runtime/heap_release.hpp"

namespace korvane {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

class Pool {
 public:
  Bytes take(std::size_t capacity) {
    // A close fit only: a small request leaves a large buffer for a large one.
    const std::size_t most = capacity + capacity / 8;
    std::lock_guard lock(mu_);
    for (auto it = buffers_.rbegin(); it != buffers_.rend(); ++it) {
      if (it->capacity() < capacity || it->capacity() > most) continue;
      Bytes out = std::move(*it);
      buffers_.erase(std::next(it).base());
      bytes_ -= out.capacity();
      return out;
    }
    return {};
  }

  // Returns what no longer fits, to be freed outside the lock.
  std::vector<Bytes> put(Bytes buffer) {
    std::vector<Bytes> evicted;
    std::lock_guard lock(mu_);
    bytes_ += buffer.capacity();
    buffers_.push_back(std::move(buffer));
    while (bytes_ > kBufferPoolBytes) {
      bytes_ -= buffers_.front().capacity();
      evicted.push_back(std::move(buffers_.front()));
      buffers_.pop_front();
    }
    return evicted;
  }

  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

  // Everything, to be freed outside the lock.
  std::deque<Bytes> take_all() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
    return std::exchange(buffers_, {});
  }

 private:
  std::mutex mu_;
  std::deque<Bytes> buffers_;  // oldest first
  std::size_t bytes_ = 0;
};

// Never destroyed: threads may give buffers back while the process exits.
// Made on first use, when it also asks to be emptied whenever the process
// goes quiet.
Pool& pool() {
  static Pool* const instance = [] {
    runtime::on_heap_release(release_pooled_buffers);
    return new Pool;
  }();
  return *instance;
}

// The whole huge pages within [data, data + size), as (start, length).
std::pair<void*, std::size_t> huge_pages_within(void* data, std::size_t size) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
  if (last <= first) return {nullptr, 0};
  return {reinterpret_cast<void*>(first), last - first};
}

}  // namespace

Bytes take_buffer(std::size_t capacity) {
  if (capacity >= kPooledBufferMin) {
    Bytes pooled = pool().take(capacity);
    if (pooled.capacity() >= capacity) {
      pooled.clear();
      return pooled;
    }
  }
  Bytes fresh;
  fresh.reserve(capacity);
  advise_huge_pages(fresh.data(), fresh.capacity());
  return fresh;
}

Bytes pooled_copy(ByteView data) {
  Bytes out = take_buffer(data.size());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

void recycle_buffer(Bytes&& buffer) {
  Bytes owned = std::move(buffer);
  if (owned.capacity() < kPooledBufferMin || owned.capacity() > kBufferPoolBytes) return;
  owned.clear();
  // Advice only: should the kernel refuse it, the pages simply stay.
  const auto [start, length] = huge_pages_within(owned.data(), owned.capacity());
  if (length > 0) (void)madvise(start, length, MADV_FREE);
  auto evicted = pool().put(std::move(owned));
}

std::size_t grown_capacity(const Bytes& buffer, std::size_t needed, std::optional<std::size_t> most) {
  if (needed <= buffer.capacity()) return buffer.capacity();
  // Towards a declared length in steps of eight: a large body is copied a
  // seventh of its size over on its way (doubling steps would copy it all
  // once more), and holds at most sixteen times what has arrived.
  const std::size_t step = most ? 8 : 2;
  std::size_t grown = std::max(needed, step * buffer.capacity());
  // Capacities on a ladder of powers of two, so that the next body of the
  // same size finds each of its steps in the pool.
  if (grown >= kPooledBufferMin) grown = std::bit_ceil(grown);
  // A step within half of the declared length goes all the way: a body a
  // little longer than a power of two would otherwise be moved once more,
  // whole, for its last few bytes.
  if (most && *most >= needed && grown >= *most / 2) grown = *most;
  return grown;
}

void append_growing(Bytes& buffer, ByteView more, std::optional<std::size_t> most) {
  const std::size_t needed = buffer.size() + more.size();
  if (needed > buffer.capacity()) {
    const std::size_t capacity = grown_capacity(buffer, needed, most);
    if (capacity >= kPooledBufferMin) {
      Bytes grown = take_buffer(capacity);
      grown.insert(grown.end(), buffer.begin(), buffer.end());
      recycle_buffer(std::move(buffer));
      buffer = std::move(grown);
    } else {
      buffer.reserve(capacity);
    }
  }
  buffer.insert(buffer.end(), more.begin(), more.end());
}

void advise_huge_pages(void* data, std::size_t size) {
  const auto [start, length] = huge_pages_within(data, size);
  if (length > 0) (void)madvise(start, length, MADV_HUGEPAGE);
}

std::size_t pooled_buffer_bytes() { return pool().bytes(); }

void release_pooled_buffers() { (void)pool().take_all(); }

}  // namespace korvane
