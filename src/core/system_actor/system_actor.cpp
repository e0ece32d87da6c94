/*
 * Implements the system actor. Each incoming single message is decoded from JSON text into a
 * request, dispatched to the matching handler, and the handler's response is encoded back to JSON
 * as a reply of type kSystemResponseType. Stop, list and lookup requests go through the registry.
 * Metrics and health read the registry's size and the shared counters. Extension requests go to
 * the factory, whose default refuses them. Stream messages and decode failures get an error reply
 * instead of a failed result.
 */
#include "core/system_actor/system_actor.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/wall_clock.hpp"

namespace korvane::system_actor {
namespace {

constexpr const char* kTarget = "korvane_actor::system_actor";
constexpr const char* kCreateActorRefusal =
    "CreateActor is not supported without the Python extension. Use Python extension for actor creation.";

// duration_cast truncates toward zero, so 1.9 seconds elapsed gives 1.
std::uint64_t whole_seconds_since(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

actor::Message reply(const SystemResponse& response) {
  const std::string json = encode_system_response(response);
  return actor::Message::single(kSystemResponseType, to_bytes(json));
}

response::Error not_found(const std::string& name) { return response::Error{"Actor not found: " + name}; }

}  // namespace

runtime::Task<SystemResponse> DefaultActorFactory::handle_extension(std::string handler, nlohmann::json) {
  co_return response::Error{
      fmt::format("Extension '{}' not supported. Use Python extension for actor creation.", handler)};
}

std::optional<ActorInfo> ActorRegistry::get_info(const std::string& name) const {
  auto entry = entries_.get(name);
  if (!entry) return std::nullopt;
  return info(name, *entry);
}

void ActorRegistry::for_each_info(const std::function<void(ActorInfo)>& f) const {
  entries_.for_each([&](const std::string& name, const ActorEntry& entry) { f(info(name, entry)); });
}

ActorInfo ActorRegistry::info(const std::string& name, const ActorEntry& entry) {
  // The age is computed when the info is read, from the entry's creation point. The trailing field
  // is left value-initialized.
  return ActorInfo{name, entry.actor_id, entry.actor_type, whole_seconds_since(entry.created), {}};
}

SystemActor::SystemActor(std::shared_ptr<const SystemRef> system, std::unique_ptr<ActorFactory> factory)
    : factory_(std::move(factory)),
      registry_(std::make_shared<ActorRegistry>()),
      counters_(std::make_shared<SystemActorCounters>()),
      system_(std::move(system)),
      start_time_(std::chrono::steady_clock::now()) {}

std::unique_ptr<SystemActor> SystemActor::with_default_factory(std::shared_ptr<const SystemRef> system) {
  return std::make_unique<SystemActor>(std::move(system), std::make_unique<DefaultActorFactory>());
}

std::uint64_t SystemActor::uptime_secs() const { return whole_seconds_since(start_time_); }

runtime::Task<Result<void>> SystemActor::on_start(actor::ActorContext& ctx) {
  KLOG_INFO(kTarget, "SystemActor started", {"actor_id", ctx.actor_id()}, {"path", kSystemActorPath});
  co_return Result<void>();
}

runtime::Task<Result<void>> SystemActor::on_stop(actor::ActorContext& ctx) {
  KLOG_INFO(kTarget, "SystemActor stopped", {"actor_id", ctx.actor_id()}, {"path", kSystemActorPath});
  co_return Result<void>();
}

runtime::Task<Result<actor::Message>> SystemActor::receive(actor::Message message, actor::ActorContext&) {
  // Counted before any check, so stream messages and malformed messages also add to
  // messages_total.
  counters_->messages_total.fetch_add(1, std::memory_order_relaxed);
  if (message.is_stream()) co_return json_error_response("Stream messages not supported by SystemActor");
  auto request = decode_system_message(as_text(message.data()));
  if (!request) co_return json_error_response("Invalid message format: " + request.error().display());
  SystemResponse response = co_await dispatch(std::move(request).value());
  co_return reply(response);
}

runtime::Task<SystemResponse> SystemActor::dispatch(SystemMessage request) {
  if (std::holds_alternative<CreateActor>(request)) co_return response::Error{kCreateActorRefusal};
  if (auto* stop = std::get_if<StopActor>(&request)) {
    // An unknown name answers not found. A known one answers Ok, and actors_stopped grows only
    // when unregister reports that it really removed an entry.
    if (!registry_->contains(stop->name)) co_return not_found(stop->name);
    if (registry_->unregister(stop->name)) counters_->actors_stopped.fetch_add(1, std::memory_order_relaxed);
    co_return response::Ok{};
  }
  if (std::holds_alternative<ListActors>(request)) {
    response::ActorList list;
    // Entries are collected in whatever order the registry's for_each visits them.
    registry_->for_each_info([&](ActorInfo info) { list.actors.push_back(std::move(info)); });
    co_return list;
  }
  if (auto* get = std::get_if<GetActor>(&request)) {
    auto info = registry_->get_info(get->name);
    if (!info) co_return not_found(get->name);
    co_return std::move(*info);
  }
  if (std::holds_alternative<GetMetrics>(request)) {
    // The fields are, in order: registry size, messages handled, actors created, actors stopped
    // and uptime. Relaxed loads are enough because each counter is read on its own, with no
    // ordering between them.
    co_return response::Metrics{registry_->size(), counters_->messages_total.load(std::memory_order_relaxed),
                                counters_->actors_created.load(std::memory_order_relaxed),
                                counters_->actors_stopped.load(std::memory_order_relaxed), uptime_secs()};
  }
  if (std::holds_alternative<GetNodeInfo>(request)) {
    co_return response::NodeInfo{system_->node_id, to_string(system_->addr), uptime_secs()};
  }
  if (std::holds_alternative<HealthCheck>(request)) {
    co_return response::Health{"healthy", registry_->size(), uptime_secs()};
  }
  if (std::holds_alternative<Ping>(request)) co_return response::Pong{system_->node_id, unix_millis()};
  // Reached only after every other handled kind has returned. std::get throws bad_variant_access
  // if the request holds anything but Extension.
  auto& extension = std::get<Extension>(request);
  SystemResponse answer = co_await factory_->handle_extension(std::move(extension.handler), std::move(extension.payload));
  co_return answer;
}

// Goes through the same encoding as successful responses, so callers get a SystemResponse message
// either way.
actor::Message json_error_response(std::string message) { return reply(response::Error{std::move(message)}); }

}  // namespace korvane::system_actor
