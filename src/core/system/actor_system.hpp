// One node: its identity, its registry of local actors, its naming backend,
// its transport, its cancellation token and the state of name resolution.
// Always shared by reference counting; its fields never change after assembly
// (what changes lives behind the locks and atomics of the objects it holds).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/actor/address.hpp"
#include "core/actor/reference.hpp"
#include "core/actor/remote_transport_factory.hpp"
#include "core/actor/system_ref.hpp"
#include "core/cluster/member.hpp"
#include "core/cluster/naming.hpp"
#include "core/policies/policies.hpp"
#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/sharded_map.hpp"
#include "core/runtime/stop_cause.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/supervision.hpp"
#include "core/system/config.hpp"
#include "core/system/load_balancer.hpp"
#include "core/system/registry.hpp"
#include "core/system/run_loop.hpp"

namespace korvane::system {

// How a named path is resolved.
struct ResolveOptions {
  // The member that must be chosen.
  std::optional<actor::NodeId> node_id;
  // The chooser; the node's shared round robin when absent.
  policies::PolicyHandle policy;
  // Only instances on Alive members are candidates.
  bool filter_alive = true;
};

// Per-member request counters of name resolution, by member address.
using NodeLoadMap = runtime::ShardedMap<SocketAddr, std::shared_ptr<NodeLoadTracker>>;

class ActorSystem final : public actor::ActorSystemRef, public std::enable_shared_from_this<ActorSystem> {
 public:
  // What start-up hands over.
  struct Components {
    // The address the node's listener is bound to.
    SocketAddr addr;
    actor::NodeId node_id;
    std::shared_ptr<ActorRegistry> registry;
    std::shared_ptr<cluster::ClusterSlot> cluster;
    // Absent: the node makes no remote references.
    std::shared_ptr<actor::RemoteTransportFactory> transport;
    runtime::CancellationToken cancel_token;
    // Where the part that stops the node on its own says why; a fresh one
    // when absent.
    std::shared_ptr<runtime::StopCause> stop_cause;
    std::size_t default_mailbox_capacity = 256;
  };

  // Starts a node: binds its listener, serves its requests, starts and joins
  // its naming backend (head-node mode when the configuration names a head or
  // makes this node the head, gossip otherwise) and spawns the system actor at
  // "system/core". A failure stops what was started (the node's token is
  // cancelled and the listening socket closed before it returns), so its port
  // is free again; only the clients' pool cleanup tasks go on.
  static runtime::Task<Result<std::shared_ptr<ActorSystem>>> create(SystemConfig config);
  // The shared node from its parts, with a fresh round-robin policy and no
  // load trackers.
  static std::shared_ptr<ActorSystem> assemble(Components parts);
  // A node that works in memory only: a fresh id, token and registry, an empty
  // cluster slot and no transport; its address is the configuration's.
  static std::shared_ptr<ActorSystem> local(const SystemConfig& config = SystemConfig::standalone());

  ActorSystem(const ActorSystem&) = delete;
  ActorSystem& operator=(const ActorSystem&) = delete;

  const SocketAddr& addr() const noexcept { return addr_; }
  const std::shared_ptr<ActorRegistry>& registry() const noexcept { return registry_; }
  const std::shared_ptr<cluster::ClusterSlot>& cluster() const noexcept { return cluster_; }
  const std::shared_ptr<actor::RemoteTransportFactory>& transport() const noexcept { return transport_; }
  const runtime::CancellationToken& cancel_token() const noexcept { return cancel_token_; }
  // Once the node has stopped on its own (a worker that lost its head), the
  // error every call on it fails with: "node stopped: " and why. None while it
  // runs, and after a shutdown asked for by its owner.
  std::optional<KorvaneError> stopped_error() const;
  const policies::PolicyHandle& default_policy() const noexcept { return default_policy_; }
  NodeLoadMap& node_load() noexcept { return *node_load_; }
  std::size_t default_mailbox_capacity() const noexcept { return default_mailbox_capacity_; }

  // Actors created and stopped since the node started (a refused duplicate
  // spawn creates nothing; every stop of a local actor counts).
  std::uint64_t actors_created() const noexcept { return actors_created_.load(std::memory_order_relaxed); }
  std::uint64_t actors_stopped() const noexcept { return actors_stopped_.load(std::memory_order_relaxed); }
  void note_actor_stopped() noexcept { actors_stopped_.fetch_add(1, std::memory_order_relaxed); }
  // Messages handled by actors that have left the registry: with the counts of
  // the listed actors, the messages handled since the node started.
  std::uint64_t messages_of_stopped_actors() const noexcept {
    return messages_of_stopped_.load(std::memory_order_relaxed);
  }
  void note_messages_of_stopped(std::uint64_t count) noexcept {
    messages_of_stopped_.fetch_add(count, std::memory_order_relaxed);
  }

  // --- spawning ---------------------------------------------------------------

  // A fresh random id.
  static actor::ActorId next_actor_id();
  // Brings an actor to life: id, mailbox, context, its task on a runtime
  // context, the registry entries, and for a named actor the name claim and
  // the announcement to the naming backend. A taken name fails with
  // ActorAlreadyExists and leaves the existing actor alone. A failed start of
  // the actor does not fail the spawn: its reference then finds the mailbox
  // closed. A node that has stopped on its own refuses with its stopped error.
  runtime::Task<Result<actor::ActorRef>> spawn_internal(ActorSource source, std::optional<actor::ActorPath> path,
                                                        SpawnOptions options);

  // --- resolution -------------------------------------------------------------

  // The backend, copied out of the cluster slot; null when the slot is empty.
  runtime::Task<cluster::BackendHandle> cluster_opt() const;
  // The same; ClusterNotInitialized when the slot is empty.
  runtime::Task<Result<cluster::BackendHandle>> cluster_or_err() const;
  // A live instance of the path: the pinned member's when node_id is given,
  // else one chosen round robin; local or remote. Like actor_ref, refused by a
  // node that has stopped on its own.
  runtime::Task<Result<actor::ActorRef>> resolve_named(actor::ActorPath path, std::optional<actor::NodeId> node_id);
  runtime::Task<Result<actor::ActorRef>> resolve_named_with_options(actor::ActorPath path, ResolveOptions options);
  // The policy's choice among the non-empty list of instances (the first when
  // it chooses nothing); counts one more request on the chosen member's load
  // tracker.
  const cluster::MemberInfo& select_instance(const std::vector<cluster::MemberInfo>& instances,
                                             policies::LoadBalancingPolicy& policy);

  // --- the node as actors see it -----------------------------------------------

  // A local actor, else the member the naming backend records for the id.
  runtime::Task<Result<actor::ActorRef>> actor_ref(actor::ActorId id) override;
  actor::NodeId node_id() const override { return node_id_; }
  runtime::Task<Result<void>> watch(actor::ActorId watcher, actor::ActorId target) override;
  runtime::Task<void> unwatch(actor::ActorId watcher, actor::ActorId target) override;
  // Never asks the naming backend.
  std::optional<actor::ActorRef> local_actor_ref_by_name(std::string_view name) const override;

 private:
  explicit ActorSystem(Components parts);

  // A reference under a fresh id to the path on another member.
  Result<actor::ActorRef> remote_named(const cluster::MemberInfo& member, const actor::ActorPath& path) const;
  // The local actor registered under the path, through its name.
  Result<actor::ActorRef> local_named(const actor::ActorPath& path) const;

  SocketAddr addr_;
  actor::NodeId node_id_;
  std::shared_ptr<ActorRegistry> registry_;
  std::shared_ptr<cluster::ClusterSlot> cluster_;
  std::shared_ptr<actor::RemoteTransportFactory> transport_;
  runtime::CancellationToken cancel_token_;
  std::shared_ptr<runtime::StopCause> stop_cause_;
  policies::PolicyHandle default_policy_;
  std::shared_ptr<NodeLoadMap> node_load_;
  std::size_t default_mailbox_capacity_;
  std::atomic<std::uint64_t> actors_created_{0};
  std::atomic<std::uint64_t> actors_stopped_{0};
  std::atomic<std::uint64_t> messages_of_stopped_{0};
};

}  // namespace korvane::system
