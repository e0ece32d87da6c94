// The directory of named paths of a gossip node: a NamedActorInfo record for
// each path, by the text form of the path.
//
// Gossip sends a few records drawn at random in every Ping and every Pong, so
// the directory is kept indexable: the records sit in a vector (each in a node
// of its own, so that a record and its key never move), with the position of
// each key beside them, and a removal moves the last record into the gap. A
// draw then costs the number of records drawn, whatever the directory's size.
//
// Iteration order is unspecified, and removing a record changes the position
// of the last one. Not synchronised: the cluster state keeps it behind a lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/iterator/indirect_iterator.hpp>

#include "core/cluster/member.hpp"

namespace korvane::cluster {

class NamedDirectory {
 public:
  using value_type = std::pair<const std::string, NamedActorInfo>;

 private:
  using Slots = std::vector<std::unique_ptr<value_type>>;

 public:
  using iterator = boost::indirect_iterator<Slots::iterator>;
  using const_iterator = boost::indirect_iterator<Slots::const_iterator, const value_type>;

  NamedDirectory() = default;
  // Copying every record is what the directory exists to avoid: a full copy
  // is made record by record, where one is meant.
  NamedDirectory(const NamedDirectory&) = delete;
  NamedDirectory& operator=(const NamedDirectory&) = delete;
  NamedDirectory(NamedDirectory&&) = default;
  NamedDirectory& operator=(NamedDirectory&&) = default;

  std::size_t size() const noexcept { return slots_.size(); }
  bool empty() const noexcept { return slots_.empty(); }

  iterator begin() noexcept { return iterator(slots_.begin()); }
  iterator end() noexcept { return iterator(slots_.end()); }
  const_iterator begin() const noexcept { return const_iterator(slots_.begin()); }
  const_iterator end() const noexcept { return const_iterator(slots_.end()); }

  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return index_.contains(key); }

  // Files the record under the key unless one is filed there already; the
  // record under the key, and whether it is the one given.
  std::pair<iterator, bool> emplace(std::string key, NamedActorInfo record);
  // Removes the record; the iterator to the record that takes its place (the
  // last one, moved), or end() when it was the last.
  iterator erase(iterator it);
  // Removes every record the predicate holds for; how many went.
  template <class Pred>
  friend std::size_t erase_if(NamedDirectory& directory, Pred pred) {
    const std::size_t before = directory.size();
    for (auto it = directory.begin(); it != directory.end();) {
      it = pred(std::as_const(*it)) ? directory.erase(it) : std::next(it);
    }
    return before - directory.size();
  }

  // Copies of min(n, size()) distinct records drawn uniformly at random, in
  // random order (each ordered choice equally likely), with the thread's
  // generator.
  std::vector<NamedActorInfo> sample(std::size_t n) const;

 private:
  Slots slots_;
  // Each key's position in slots_; the views are of the keys in the slots.
  std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace korvane::cluster
