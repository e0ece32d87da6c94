/*
 * Implements the directory's key lookup, insertion, swap-with-last removal and random draw over a
 * vector of heap slots, with an index from key views to positions that every insertion and removal
 * keeps in step.
 */
#include "core/cluster/named_directory.hpp"

#include <algorithm>

#include "core/random.hpp"

namespace korvane::cluster {

NamedDirectory::iterator NamedDirectory::find(std::string_view key) {
  auto it = index_.find(key);
  return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
}

NamedDirectory::const_iterator NamedDirectory::find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? end() : begin() + static_cast<std::ptrdiff_t>(it->second);
}

std::pair<NamedDirectory::iterator, bool> NamedDirectory::emplace(std::string key, NamedActorInfo record) {
  if (auto found = find(key); found != end()) return {found, false};
  auto& slot = slots_.emplace_back(std::make_unique<value_type>(std::move(key), std::move(record)));
  // The view points into the heap slot, which stays put when the vector grows.
  index_.emplace(slot->first, slots_.size() - 1);
  return {end() - 1, true};
}

NamedDirectory::iterator NamedDirectory::erase(iterator it) {
  const auto pos = static_cast<std::size_t>(it.base() - slots_.begin());
  // The view in the index is of the slot's key: out before the slot goes.
  index_.erase(std::string_view(slots_[pos]->first));
  // Only a record that is not last is moved into the gap, and its index entry is pointed at the
  // new position.
  if (pos + 1 != slots_.size()) {
    slots_[pos] = std::move(slots_.back());
    index_.find(slots_[pos]->first)->second = pos;
  }
  slots_.pop_back();
  return begin() + static_cast<std::ptrdiff_t>(pos);
}

std::vector<NamedActorInfo> NamedDirectory::sample(std::size_t n) const {
  const std::size_t size = slots_.size();
  n = std::min(n, size);
  // The first n steps of a Fisher-Yates shuffle of the positions, keeping
  // only the positions that a step has swapped.
  std::unordered_map<std::size_t, std::size_t> swapped;
  const auto at = [&swapped](std::size_t i) {
    auto it = swapped.find(i);
    return it == swapped.end() ? i : it->second;
  };
  std::vector<NamedActorInfo> drawn;
  drawn.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Example with size 5 and n 2: j=3 picks 3 and maps 3 to 0; j=3 again picks 0 and maps 3 to 1,
    // so records 3 and 0 are drawn.
    const std::size_t j = random_range(i, size);
    const std::size_t pick = at(j);
    swapped[j] = at(i);
    drawn.push_back(slots_[pick]->second);
  }
  return drawn;
}

}  // namespace korvane::cluster
