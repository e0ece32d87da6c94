#include "core/system/handle.hpp"

namespace korvane::system {

nlohmann::json ActorStats::to_json() const {
  // nlohmann's objects keep their keys sorted.
  return nlohmann::json{
      {"start_count", start_count.load(std::memory_order_relaxed)},
      {"stop_count", stop_count.load(std::memory_order_relaxed)},
      {"message_count", message_count.load(std::memory_order_relaxed)},
  };
}

}  // namespace korvane::system
