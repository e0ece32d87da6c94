// The one way actors are created: options, an optional named path, then a
// ready actor or a factory that makes one at every start.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/actor/reference.hpp"
#include "core/result.hpp"
#include "core/runtime/task.hpp"
#include "core/supervision.hpp"
#include "core/system/actor_system.hpp"
#include "core/system/run_loop.hpp"

namespace korvane::system {

class SpawnBuilder {
 public:
  explicit SpawnBuilder(ActorSystem& system) : system_(&system) {}

  // Sets the named path; absent means an anonymous actor.
  SpawnBuilder&& path(actor::ActorPath path) && {
    path_ = std::move(path);
    return std::move(*this);
  }
  // Replaces the whole metadata map.
  SpawnBuilder&& metadata(std::map<std::string, std::string> metadata) && {
    options_.with_metadata(std::move(metadata));
    return std::move(*this);
  }
  // The other options, passed on unchanged.
  SpawnOptions& options() noexcept { return options_; }

  // A ready actor: it cannot be made anew, so no restart can re-create it.
  runtime::Task<Result<actor::ActorRef>> spawn(ActorPtr actor) && {
    return system_->spawn_internal(ActorSource(std::move(actor)), std::move(path_), std::move(options_));
  }
  // A factory called at every start, so restarts make a fresh actor.
  runtime::Task<Result<actor::ActorRef>> spawn_factory(ActorFactory factory) && {
    return system_->spawn_internal(ActorSource(std::move(factory)), std::move(path_), std::move(options_));
  }

 private:
  SpawnOptions options_;
  std::optional<actor::ActorPath> path_;
  ActorSystem* system_;
};

// A builder with the default options and no path.
inline SpawnBuilder spawning(ActorSystem& system) { return SpawnBuilder(system); }

}  // namespace korvane::system
