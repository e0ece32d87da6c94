// Large byte buffers without the cost of fresh memory.
//
// A buffer of several megabytes taken straight from the allocator is new
// memory: its first write takes a page fault per 4 KiB page, which costs more
// than the copy itself. Buffers that carried a payload are given back here once
// it has been read, and the next payload of about the same size reuses one of
// them; new large buffers ask for huge pages, so that their first write takes
// one fault per 2 MiB.
//
// The pool keeps at most kBufferPoolBytes. The whole huge pages of a pooled
// buffer are handed to the kernel as free-when-needed (MADV_FREE): under memory
// pressure it takes them back, and reusing the buffer then costs the faults of
// fresh memory and nothing else. Until then they count as the process's
// resident memory, so the pool lets go of everything it holds once the process
// has gone quiet (see runtime/heap_release.hpp): an idle node holds no memory
// for payloads that are not coming. Thread-safe.
#pragma once

#include <cstddef>
#include <optional>

#include "core/bytes.hpp"

namespace korvane {

// Buffers below this size are left to the allocator, which reuses them well.
inline constexpr std::size_t kPooledBufferMin = 256 * 1024;
inline constexpr std::size_t kBufferPoolBytes = 128 * 1024 * 1024;

// An empty buffer able to hold `capacity` bytes without reallocating: a pooled
// one of a close capacity if there is one, else a new one.
Bytes take_buffer(std::size_t capacity);

// A copy of `data` in a buffer from take_buffer.
Bytes pooled_copy(ByteView data);

// Gives back a buffer whose contents are no longer needed; large ones are kept
// for reuse (the oldest leave first when the pool is full), the rest are freed.
void recycle_buffer(Bytes&& buffer);

// The capacity `buffer` grows to for `needed` bytes in all (append_growing):
// its own when they fit; else at least twice it, a power of two once pooled
// sizes are reached. With `most` (the length a body declared) the steps are
// eight times, and a step within half of `most` is `most` itself, when `most`
// holds the bytes: the body grows towards its declared length as its bytes
// arrive, and ends at it.
std::size_t grown_capacity(const Bytes& buffer, std::size_t needed, std::optional<std::size_t> most = std::nullopt);

// Appends `more` to `buffer`, growing it to grown_capacity. When a buffer of
// pooled size must grow, it moves into a buffer from the pool and the old one
// goes back to the pool, so that a body collected piece by piece costs no
// fresh pages once the pool holds buffers of its sizes.
void append_growing(Bytes& buffer, ByteView more, std::optional<std::size_t> most = std::nullopt);

// Asks for huge pages for the whole 2 MiB pages within [data, data + size),
// before anything is written there; a no-op for spans too small to hold one.
void advise_huge_pages(void* data, std::size_t size);

// The bytes the pool holds now.
std::size_t pooled_buffer_bytes();

// Frees every buffer the pool holds.
void release_pooled_buffers();

}  // namespace korvane
