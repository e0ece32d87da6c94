// The naming backend of a cluster organised around one head node. One type
// serves both roles: without a head address the node is the head and keeps the
// authoritative tables; with one it is a worker that registers with the head,
// sends it heartbeats, reports its own naming changes and keeps a copy of the
// head's tables that it refreshes periodically.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/cluster/backends/head_client.hpp"
#include "core/cluster/head_state.hpp"
#include "core/cluster/naming.hpp"
#include "core/runtime/latch.hpp"
#include "core/runtime/stop_cause.hpp"
#include "core/system/config.hpp"

namespace korvane::cluster::backends {

inline constexpr std::string_view kHeadLogTarget = "korvane_actor::cluster::backends::head";

using BackendState = std::variant<HeadNodeState, WorkerNodeState>;

class HeadNodeBackend final : public NamingBackend, public std::enable_shared_from_this<HeadNodeBackend> {
 public:
  // How often the head drops silent members.
  static constexpr std::chrono::nanoseconds kSweepInterval = std::chrono::seconds(5);

  // A head when `head_addr` is absent, otherwise a worker that calls the head
  // through `client` (the node's own client for the head, already started).
  // `sweep_interval` is shortened only by tests.
  static std::shared_ptr<HeadNodeBackend> with_config(NodeId node_id, SocketAddr local_addr,
                                                      std::optional<SocketAddr> head_addr,
                                                      system::HeadNodeConfig config,
                                                      std::shared_ptr<HeadClient> client,
                                                      std::chrono::nanoseconds sweep_interval = kSweepInterval);

  bool is_head() const noexcept { return !head_addr_; }
  const std::optional<SocketAddr>& head_addr() const noexcept { return head_addr_; }
  const system::HeadNodeConfig& config() const noexcept { return config_; }

  // NamingBackend.
  // The head enters itself in its member table; a worker registers with the
  // head and syncs once. The seeds are ignored.
  runtime::Task<Result<void>> join(std::vector<SocketAddr> seeds) override;
  // The head empties its tables; a worker sends nothing. Always succeeds.
  runtime::Task<Result<void>> leave() override;
  runtime::Task<std::vector<MemberInfo>> all_members() override;
  runtime::Task<std::vector<MemberInfo>> alive_members() override;
  runtime::Task<std::optional<MemberInfo>> get_member(NodeId node_id) override;
  runtime::Task<void> register_named_actor(ActorPath path) override;
  runtime::Task<void> register_named_actor_full(ActorPath path, ActorId actor_id, Metadata metadata) override;
  runtime::Task<void> unregister_named_actor(ActorPath path, std::optional<ActorId> actor = std::nullopt) override;
  // As unregister_named_actor; the reason is not sent.
  runtime::Task<void> broadcast_named_actor_failed(ActorPath path, StopReason reason,
                                                   std::optional<ActorId> actor = std::nullopt) override;
  runtime::Task<std::optional<NamedActorInfo>> lookup_named_actor(ActorPath path) override;
  runtime::Task<std::optional<MemberInfo>> select_named_actor_instance(ActorPath path) override;
  runtime::Task<std::vector<MemberInfo>> get_named_actor_instances(ActorPath path) override;
  runtime::Task<std::vector<DetailedInstance>> get_named_actor_instances_detailed(ActorPath path) override;
  runtime::Task<std::vector<NamedActorInfo>> all_named_actors() override;
  runtime::Task<void> register_actor(ActorId actor_id) override;
  runtime::Task<void> unregister_actor(ActorId actor_id) override;
  runtime::Task<std::optional<MemberInfo>> lookup_actor(ActorId actor_id) override;
  // The head's sweep, or the worker's sync and heartbeat tasks.
  void start(runtime::CancellationToken token) override;
  const NodeId& local_node() const override { return node_id_; }
  SocketAddr local_addr() const override { return local_addr_; }
  std::any as_any() override { return this; }

  // The worker's calls to the head. On the head each refuses with an Other
  // error of its own.
  runtime::Task<Result<void>> tell_head(std::string path, std::string message_type, Bytes body);
  // Any failure of the call comes back as an Other error with its display text.
  runtime::Task<Result<SyncResponse>> request_sync();
  // Fetches the head's tables and replaces the caches with them.
  runtime::Task<Result<void>> sync_from_head();
  // Sends the queued changes to the head, one call at a time, in order; a
  // change the head did not accept stays queued unless a later change of the
  // same path or actor makes it moot, and later changes of that path or actor
  // are queued again behind it.
  runtime::Task<Result<void>> process_pending_sync();
  runtime::Task<Result<void>> register_with_head();
  runtime::Task<Result<void>> send_heartbeat();

  // Why a worker stopped its node, once it has: the head it lost and the call
  // that failed.
  const std::shared_ptr<runtime::StopCause>& stop_cause() const noexcept { return stop_cause_; }

  // The address this node registers under: its own, or, when that is an
  // unspecified IP (0.0.0.0, ::) that no other node can dial, the local IP of
  // its route to the head with the same port.
  SocketAddr registration_addr() const;

  HeadNodeBackend(NodeId node_id, SocketAddr local_addr, std::optional<SocketAddr> head_addr,
                  system::HeadNodeConfig config, std::shared_ptr<HeadClient> client,
                  std::chrono::nanoseconds sweep_interval);

 private:
  friend runtime::Task<Result<std::optional<Bytes>>> handle_head_api(const ClusterSlot& slot, std::string path,
                                                                     std::string method, Bytes body);

  // The head's side of the head API. Each reads its body before it takes the
  // state lock, so a body that cannot be read changes nothing.
  runtime::Task<Result<Bytes>> handle_sync();
  runtime::Task<Result<Bytes>> handle_members();
  runtime::Task<Result<Bytes>> handle_named_actors();
  runtime::Task<Result<void>> handle_register_node(ByteView body);
  runtime::Task<Result<void>> handle_heartbeat(ByteView body);
  runtime::Task<Result<void>> handle_register_named_actor(ByteView body);
  runtime::Task<Result<void>> handle_unregister_named_actor(ByteView body);
  runtime::Task<Result<void>> handle_register_actor(ByteView body);
  // Removes the entry only when the body's node is the one recorded.
  runtime::Task<Result<void>> handle_unregister_actor(ByteView body);

  // The tasks share the backend with its owners. `tasks` ends them; a worker's
  // failed heartbeat or sync cancels `node`, which stops the whole node.
  static runtime::Task<void> sweep_loop(std::shared_ptr<HeadNodeBackend> self, runtime::CancellationToken tasks);
  static runtime::Task<void> sync_loop(std::shared_ptr<HeadNodeBackend> self, runtime::CancellationToken node,
                                       runtime::CancellationToken tasks);
  static runtime::Task<void> heartbeat_loop(std::shared_ptr<HeadNodeBackend> self, runtime::CancellationToken node,
                                            runtime::CancellationToken tasks);
  // A worker's naming change: caches first, then the queue, then the head.
  runtime::Task<void> queue_change(SyncOperation change);
  // A worker whose call to the head failed: records why and stops the node.
  void lose_head(std::string_view call, const KorvaneError& error, const runtime::CancellationToken& node) const;

  const std::optional<SocketAddr> head_addr_;
  const SocketAddr local_addr_;
  const NodeId node_id_;
  const std::shared_ptr<HeadClient> client_;
  const system::HeadNodeConfig config_;
  const std::chrono::nanoseconds sweep_interval_;
  runtime::RwLock<BackendState> state_;
  // Held while queued changes are sent, so that they reach the head in order.
  runtime::RwLock<std::monostate> sending_;
  // Set once the head has accepted this worker's registration; heartbeats wait for it.
  std::shared_ptr<runtime::detail::Latch> registered_ = std::make_shared<runtime::detail::Latch>();
  // Set once a worker's join has succeeded; the sync task waits for it.
  std::shared_ptr<runtime::detail::Latch> joined_ = std::make_shared<runtime::detail::Latch>();
  // Ends this backend's tasks; a child of the node's token, cancelled on its
  // own when a worker's join fails.
  std::optional<runtime::CancellationToken> tasks_;
  const std::shared_ptr<runtime::StopCause> stop_cause_ = std::make_shared<runtime::StopCause>();
};

// The head API as the node's request handler serves it: routes the request to
// the head's tables by exact method and path. No value: this node does not
// serve the head API (a worker, or another backend). A reply (possibly empty)
// or an error otherwise; with no backend in the slot, ClusterNotInitialized.
runtime::Task<Result<std::optional<Bytes>>> handle_head_api(const ClusterSlot& slot, std::string path,
                                                            std::string method, Bytes body);

}  // namespace korvane::cluster::backends
