// Room reserved for decoded items on the strength of a count read from the
// input: never more than 1 MiB worth of items, so that a forged count cannot
// take memory before its items have arrived. Further room comes as they do.
#pragma once

#include <algorithm>
#include <cstddef>

namespace korvane {

inline constexpr std::size_t kMaxReservedBytes = std::size_t{1} << 20;

template <class Vector>
void reserve_for_count(Vector& items, std::size_t count) {
  constexpr std::size_t kMostItems =
      std::max<std::size_t>(1, kMaxReservedBytes / sizeof(typename Vector::value_type));
  items.reserve(std::min(count, kMostItems));
}

}  // namespace korvane
