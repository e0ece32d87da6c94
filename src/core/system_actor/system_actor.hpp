// The built-in actor at "system/core": answers JSON requests about its node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "core/actor/actor.hpp"
#include "core/socket_addr.hpp"
#include "core/system_actor/factory.hpp"
#include "core/system_actor/registry.hpp"

namespace korvane::system_actor {

// The path the system actor is registered under.
inline constexpr const char* kSystemActorPath = "system/core";
// The message type of every reply.
inline constexpr const char* kSystemResponseType = "SystemResponse";

// What the system actor knows of its node.
struct SystemRef {
  SocketAddr addr;
  actor::NodeId node_id;
};

struct SystemActorCounters {
  std::atomic<std::uint64_t> messages_total{0};
  std::atomic<std::uint64_t> actors_created{0};
  std::atomic<std::uint64_t> actors_stopped{0};
};

class SystemActor final : public actor::Actor {
 public:
  SystemActor(std::shared_ptr<const SystemRef> system, std::unique_ptr<ActorFactory> factory);
  static std::unique_ptr<SystemActor> with_default_factory(std::shared_ptr<const SystemRef> system);

  runtime::Task<Result<void>> on_start(actor::ActorContext& ctx) override;
  runtime::Task<Result<actor::Message>> receive(actor::Message message, actor::ActorContext& ctx) override;
  runtime::Task<Result<void>> on_stop(actor::ActorContext& ctx) override;

  const SystemActorCounters& counters() const noexcept { return *counters_; }

 private:
  runtime::Task<SystemResponse> dispatch(SystemMessage request);
  std::uint64_t uptime_secs() const;

  std::unique_ptr<ActorFactory> factory_;
  std::shared_ptr<ActorRegistry> registry_;
  std::shared_ptr<SystemActorCounters> counters_;
  std::shared_ptr<const SystemRef> system_;
  std::chrono::steady_clock::time_point start_time_;
};

// The reply message for an "Error" response.
actor::Message json_error_response(std::string message);

}  // namespace korvane::system_actor
