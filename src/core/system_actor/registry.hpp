// The system actor's own table of actors it created. Nothing in the system
// creates actors through it, so it stays empty; it is kept for the requests
// that read it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/actor/address.hpp"
#include "core/runtime/sharded_map.hpp"
#include "core/system_actor/messages.hpp"

namespace korvane::system_actor {

struct ActorEntry {
  std::chrono::steady_clock::time_point created;
  actor::ActorId actor_id;
  std::string actor_type;
};

class ActorRegistry {
 public:
  bool contains(const std::string& name) const { return entries_.contains(name); }
  std::optional<ActorInfo> get_info(const std::string& name) const;
  // Whether an entry was removed.
  bool unregister(const std::string& name) { return entries_.remove(name).has_value(); }
  std::size_t size() const { return entries_.size(); }
  void for_each_info(const std::function<void(ActorInfo)>& f) const;

 private:
  static ActorInfo info(const std::string& name, const ActorEntry& entry);

  runtime::ShardedMap<std::string, ActorEntry, runtime::TextHash> entries_;
};

}  // namespace korvane::system_actor
