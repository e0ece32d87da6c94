/*
 * Runs a node's naming in one of two roles, chosen by whether a head address was given. The head
 * holds the cluster's tables itself, answers from them, and sweeps out nodes whose heartbeats have
 * stopped. A worker keeps caches that each sync replaces with the head's view. It applies its own
 * changes to those caches at once and queues them for the head. start spawns the worker's sync and
 * heartbeat loops, which wait on latches that join sets after registration and the first sync
 * succeed. A failed sync or heartbeat cancels the whole node. All tables sit behind one async
 * read/write lock, state_.
 */
#include "core/cluster/backends/head.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::cluster::backends {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using runtime::CancellationToken;
using runtime::Task;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::string_view kTarget = kHeadLogTarget;

// Truncates toward zero and clamps negatives, so 1.9 ms gives 1 and -5 ms gives 0.
std::uint64_t whole_millis(nanoseconds d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A periodic timer whose first tick is due at once; later ticks follow once
// per period counted from its creation, and ticks missed during a long pass
// come one after another.
class Ticker {
 public:
  // A period under 1 ms is raised to 1 ms, so a zero or negative interval cannot leave every
  // deadline already due.
  explicit Ticker(nanoseconds period)
      : next_(steady_clock::now()), period_(std::max(period, nanoseconds(std::chrono::milliseconds(1)))) {}

  // True at the next tick, false once the token is cancelled.
  Task<bool> tick(const CancellationToken& token) {
    // A token already cancelled returns before any timer is made.
    if (token.is_cancelled()) co_return false;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, next_);
    auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    // Races cancellation against the timer. Index 0 means cancellation won; any timer outcome,
    // even an error, counts as a tick.
    const auto first = co_await (token.cancelled() || std::move(wait));
    if (first.index() == 0) co_return false;
    // Deadlines count from the previous deadline, not from now. Created at t0 with period p, a
    // pass that ends at t0+2.5p finds t0+p and t0+2p already due, and only then waits until t0+3p.
    next_ += std::chrono::duration_cast<steady_clock::duration>(period_);
    co_return true;
  }

 private:
  steady_clock::time_point next_;
  nanoseconds period_;
};

// Both state variants name their tables alike, so one visit serves head and worker.
const NamedActorTable& named_table(const BackendState& state) {
  return std::visit([](const auto& s) -> const NamedActorTable& { return s.named_actors; }, state);
}

const std::unordered_map<ActorId, NodeId>& actor_table(const BackendState& state) {
  return std::visit([](const auto& s) -> const std::unordered_map<ActorId, NodeId>& { return s.actors; }, state);
}

// Logs a change the head did not take, naming its path or actor id. Any change not matched by the
// first three branches is read as an UnregisterActor.
void log_unsent(const SyncOperation& change, const KorvaneError& error) {
  const std::string text = error.display();
  if (const auto* reg = std::get_if<SyncOperation::RegisterNamedActor>(&change.op)) {
    KLOG_WARN(kTarget, "Failed to sync named actor registration", {"path", reg->path.as_str()}, {"error", text});
  } else if (const auto* unreg = std::get_if<SyncOperation::UnregisterNamedActor>(&change.op)) {
    KLOG_WARN(kTarget, "Failed to sync named actor unregistration", {"path", unreg->path.as_str()}, {"error", text});
  } else if (const auto* reg_actor = std::get_if<SyncOperation::RegisterActor>(&change.op)) {
    KLOG_WARN(kTarget, "Failed to sync actor registration", {"actor_id", reg_actor->actor_id}, {"error", text});
  } else {
    KLOG_WARN(kTarget, "Failed to sync actor unregistration",
              {"actor_id", std::get<SyncOperation::UnregisterActor>(change.op).actor_id}, {"error", text});
  }
}

// A worker's own change, applied to its caches as the head will apply it.
void apply_to_caches(WorkerNodeState& worker, const SyncOperation& change, NodeId self) {
  // This lets lookups on this node see its own change before the head has received it.
  if (const auto* reg = std::get_if<SyncOperation::RegisterNamedActor>(&change.op)) {
    register_named_instance(worker.named_actors, reg->path, self, reg->actor_id, reg->metadata);
  } else if (const auto* unreg = std::get_if<SyncOperation::UnregisterNamedActor>(&change.op)) {
    unregister_named_instance(worker.named_actors, unreg->path, self);
  } else if (const auto* reg_actor = std::get_if<SyncOperation::RegisterActor>(&change.op)) {
    worker.actors.insert_or_assign(reg_actor->actor_id, self);
  } else {
    worker.actors.erase(std::get<SyncOperation::UnregisterActor>(change.op).actor_id);
  }
}

}  // namespace

// With a head address the node is a worker and keeps the client. Without one it is the head, the
// client is dropped, and the state starts as empty head tables.
HeadNodeBackend::HeadNodeBackend(NodeId node_id, SocketAddr local_addr, std::optional<SocketAddr> head_addr,
                                 system::HeadNodeConfig config, std::shared_ptr<HeadClient> client,
                                 nanoseconds sweep_interval)
    : head_addr_(head_addr),
      local_addr_(local_addr),
      node_id_(node_id),
      client_(head_addr ? std::move(client) : nullptr),
      config_(config),
      sweep_interval_(sweep_interval),
      state_(head_addr ? BackendState(WorkerNodeState{}) : BackendState(HeadNodeState{})) {}

// The backend is returned shared because start hands shared_from_this to the loops it spawns.
std::shared_ptr<HeadNodeBackend> HeadNodeBackend::with_config(NodeId node_id, SocketAddr local_addr,
                                                              std::optional<SocketAddr> head_addr,
                                                              system::HeadNodeConfig config,
                                                              std::shared_ptr<HeadClient> client,
                                                              nanoseconds sweep_interval) {
  return std::make_shared<HeadNodeBackend>(node_id, local_addr, head_addr, config, std::move(client),
                                           sweep_interval);
}

// ---- tasks ----

void HeadNodeBackend::start(CancellationToken token) {
  // The loops tick on a child token, which join can cancel on failure without cancelling the node
  // token.
  tasks_ = token.child();
  auto self = shared_from_this();
  // The head only sweeps. A worker runs a sync loop and a heartbeat loop.
  if (is_head()) {
    runtime::spawn(sweep_loop(self, *tasks_));
    return;
  }
  runtime::spawn(sync_loop(self, token, *tasks_));
  runtime::spawn(heartbeat_loop(self, token, *tasks_));
}

Task<void> HeadNodeBackend::sweep_loop(std::shared_ptr<HeadNodeBackend> self, CancellationToken tasks) {
  // Converted once. remove_stale_nodes is given the heartbeat timeout in whole milliseconds.
  const std::uint64_t timeout = whole_millis(self->config_.heartbeat_timeout);
  Ticker ticker(self->sweep_interval_);
  while (co_await ticker.tick(tasks)) {
    // Each sweep holds the write lock, so it never overlaps the head's own naming writes.
    auto guard = co_await self->state_.write();
    auto* head = std::get_if<HeadNodeState>(&*guard);
    if (head == nullptr) continue;
    // The head is alive as long as this task runs: its own entry never goes stale.
    head->update_heartbeat(self->node_id_);
    const auto removed = head->remove_stale_nodes(timeout);
    if (!removed.empty()) KLOG_INFO(kTarget, "Removed stale nodes", {"removed_count", removed.size()});
  }
  KLOG_INFO(kTarget, "Heartbeat timeout loop shutting down");
}

Task<void> HeadNodeBackend::sync_loop(std::shared_ptr<HeadNodeBackend> self, CancellationToken node,
                                      CancellationToken tasks) {
  // A failed sync stops the node; one beside the join could stop a node whose
  // creation then succeeds. The join makes the first sync itself: the task
  // starts once it has succeeded.
  auto joined = runtime::detail::Latch::wait(self->joined_);
  // Whichever finishes first ends the wait. If the tasks were cancelled before a join, the first
  // tick returns false and the loop body never runs.
  co_await (std::move(joined) || tasks.cancelled());
  Ticker ticker(self->config_.sync_interval);
  while (co_await ticker.tick(tasks)) {
    // Each pass pulls the head's full view first, then sends this node's queued changes. A failed
    // pull stops the node; changes that fail to send are put back in the queue for the next pass.
    auto synced = co_await self->sync_from_head();
    if (!synced) {
      KLOG_ERROR(kTarget, "Failed to sync from head node", {"error", synced.error().display()});
      self->lose_head("sync", synced.error(), node);
      co_return;
    }
    auto sent = co_await self->process_pending_sync();
    if (!sent) KLOG_WARN(kTarget, "Failed to process pending sync", {"error", sent.error().display()});
  }
  KLOG_INFO(kTarget, "Sync loop shutting down");
}

Task<void> HeadNodeBackend::heartbeat_loop(std::shared_ptr<HeadNodeBackend> self, CancellationToken node,
                                           CancellationToken tasks) {
  // A heartbeat from a node the head does not know yet would be refused and
  // stop this node: the first one waits for the registration to be accepted.
  auto registered = runtime::detail::Latch::wait(self->registered_);
  co_await (std::move(registered) || tasks.cancelled());
  Ticker ticker(self->config_.heartbeat_interval);
  while (co_await ticker.tick(tasks)) {
    // A single failed heartbeat stops the node; there is no retry.
    auto sent = co_await self->send_heartbeat();
    if (!sent) {
      KLOG_ERROR(kTarget, "Failed to send heartbeat to head node", {"error", sent.error().display()});
      self->lose_head("heartbeat", sent.error(), node);
      co_return;
    }
  }
  KLOG_INFO(kTarget, "Heartbeat loop shutting down");
}

void HeadNodeBackend::lose_head(std::string_view call, const KorvaneError& error, const CancellationToken& node) const {
  // Only a node still running loses its head: a failure seen as the node
  // shuts down is no cause of its own.
  if (node.is_cancelled()) return;
  // Only the worker loops call this, and a worker always has a head address, so the dereference
  // holds. The cause is recorded before the node token is cancelled.
  stop_cause_->set(fmt::format("lost its head node {} ({} failed: {})", korvane::to_string(*head_addr_), call,
                               error.inner_display()));
  node.cancel();
}

// ---- join and leave ----

Task<Result<void>> HeadNodeBackend::join(std::vector<SocketAddr>) {
  // The head joins by adding itself to its own member table. The seeds are ignored in both roles.
  if (is_head()) {
    auto guard = co_await state_.write();
    auto& head = std::get<HeadNodeState>(*guard);
    head.members.insert_or_assign(node_id_, MemberEntry{node_id_, local_addr_, unix_millis()});
    KLOG_INFO(kTarget, "Head node started and registered itself");
    co_return Result<void>();
  }
  // The sync runs only if registration succeeded, and joined_ is set only if both succeeded, which
  // releases the sync loop.
  auto registered = co_await register_with_head();
  if (registered) {
    KLOG_INFO(kTarget, "Registered with head node", {"node_id", node_id_},
              {"head_addr", fmt::format("Some({})", korvane::to_string(*head_addr_))});
    registered = co_await sync_from_head();
  }
  if (registered) joined_->set();
  // A node that failed to join does not run: its tasks end here.
  if (!registered && tasks_) tasks_->cancel();
  co_return registered;
}

Task<Result<void>> HeadNodeBackend::leave() {
  if (is_head()) {
    auto guard = co_await state_.write();
    auto& head = std::get<HeadNodeState>(*guard);
    // The head clears every table. A worker tells the head nothing, so the head drops it only once
    // its heartbeats stop and a sweep finds the entry stale.
    head.members.clear();
    head.named_actors.clear();
    head.actors.clear();
    KLOG_INFO(kTarget, "Head node leaving");
    co_return Result<void>();
  }
  KLOG_INFO(kTarget, "Worker node leaving", {"node_id", node_id_});
  co_return Result<void>();
}

// ---- calls to the head ----

SocketAddr HeadNodeBackend::registration_addr() const {
  if (!head_addr_ || !local_addr_.address().is_unspecified()) return local_addr_;
  // Connecting a datagram socket picks the route and sends nothing.
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(head_addr_->address().is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (!ec) socket.connect(ip::udp::endpoint(head_addr_->address(), head_addr_->port()), ec);
  // On any socket error the bound address is used, unspecified IP and all.
  if (ec) return local_addr_;
  const auto local = socket.local_endpoint(ec);
  if (ec) return local_addr_;
  return SocketAddr(local.address(), local_addr_.port());
}

Task<Result<void>> HeadNodeBackend::tell_head(std::string path, std::string message_type, Bytes body) {
  // A head has no head to send to, and a worker built without a client cannot send.
  if (is_head()) co_return RuntimeError::other("Cannot send to head node: this is a head node");
  if (!client_) co_return RuntimeError::other("HTTP client not available");
  KLOG_DEBUG(kTarget, "Sending tell to head node", {"head_addr", korvane::to_string(*head_addr_)}, {"path", path},
             {"msg_type", message_type});
  co_return co_await client_->tell(*head_addr_, std::move(path), std::move(message_type), std::move(body));
}

Task<Result<SyncResponse>> HeadNodeBackend::request_sync() {
  if (is_head()) co_return RuntimeError::other("Cannot make request to head node: this is a head node");
  if (!client_) co_return RuntimeError::other("HTTP client not available");
  // An ask with an empty body. A transport failure is rewrapped as a runtime error that keeps only
  // its display text.
  auto reply = co_await client_->ask(*head_addr_, "/cluster/head/sync", "sync", Bytes{});
  if (!reply) co_return RuntimeError::other(reply.error().display());
  co_return SyncResponse::decode(*reply);
}

Task<Result<void>> HeadNodeBackend::sync_from_head() {
  if (is_head()) co_return RuntimeError::other("Cannot sync: this is a head node");
  auto response = co_await request_sync();
  if (!response) co_return std::move(response).error();
  // Workers register addresses others can dial; an unspecified IP can only be
  // the head's own, which this node reaches at the head address.
  for (auto& member : response->members) {
    if (member.addr.address().is_unspecified()) member.addr.address(head_addr_->address());
    if (member.gossip_addr.address().is_unspecified()) member.gossip_addr.address(head_addr_->address());
  }
  auto guard = co_await state_.write();
  // The worker's view is updated from the whole response under the write lock.
  std::get<WorkerNodeState>(*guard).update_from_sync(std::move(*response));
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::register_with_head() {
  if (is_head()) co_return RuntimeError::other("Cannot register: this is a head node");
  const RegisterNodeRequest request{node_id_, registration_addr()};
  auto told = co_await tell_head("/cluster/head/register", "register_node", request.encode());
  // This releases the heartbeat loop. After a refused registration that loop waits until the tasks
  // are cancelled.
  if (told) registered_->set();
  co_return told;
}

Task<Result<void>> HeadNodeBackend::send_heartbeat() {
  if (is_head()) co_return RuntimeError::other("Cannot send heartbeat: this is a head node");
  const HeartbeatRequest request{node_id_};
  co_return co_await tell_head("/cluster/head/heartbeat", "heartbeat", request.encode());
}

Task<Result<void>> HeadNodeBackend::process_pending_sync() {
  if (is_head()) co_return Result<void>();
  // One sender at a time: the head sees this node's changes in the order
  // they were made.
  auto sending = co_await sending_.write();
  std::deque<SyncOperation> batch;
  {
    auto guard = co_await state_.write();
    // The queue is taken whole, so changes queued during the sends gather in a fresh queue.
    if (auto* worker = std::get_if<WorkerNodeState>(&*guard)) batch.swap(worker->pending);
  }
  std::vector<SyncOperation> unsent;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto sent = co_await tell_head(std::string(batch[i].path()), std::string(batch[i].message_type()),
                                   batch[i].body(node_id_));
    if (!sent) log_unsent(batch[i], sent.error());
    // A change the head has taken must still reach it again after an earlier
    // change of the same path or actor that is going again: otherwise that
    // earlier one, arriving last, would undo it.
    const bool overtaken = std::any_of(unsent.begin(), unsent.end(),
                                       [&](const SyncOperation& earlier) { return batch[i].same_subject(earlier); });
    // Suppose registering P fails and then unregistering P succeeds. The unregister is overtaken
    // and kept, so both go again in their order; otherwise the late register would undo it.
    if (sent && !overtaken) continue;
    // A change that must go again is dropped when a later change in this batch supersedes it,
    // because sending that later change makes it moot.
    const bool moot = std::any_of(batch.begin() + static_cast<std::ptrdiff_t>(i) + 1, batch.end(),
                                  [&](const SyncOperation& later) { return later.supersedes(batch[i]); });
    if (!moot) unsent.push_back(std::move(batch[i]));
  }
  if (unsent.empty()) co_return Result<void>();
  auto guard = co_await state_.write();
  auto& worker = std::get<WorkerNodeState>(*guard);
  // Changes queued meanwhile are newer: they stay behind the ones put back,
  // and make moot those they supersede.
  std::erase_if(unsent, [&](const SyncOperation& change) {
    return std::any_of(worker.pending.begin(), worker.pending.end(),
                       [&](const SyncOperation& later) { return later.supersedes(change); });
  });
  // Put back in front in their original order, ahead of anything queued since.
  worker.pending.insert(worker.pending.begin(), std::make_move_iterator(unsent.begin()),
                        std::make_move_iterator(unsent.end()));
  co_return Result<void>();
}

Task<void> HeadNodeBackend::queue_change(SyncOperation change) {
  {
    auto guard = co_await state_.write();
    auto& worker = std::get<WorkerNodeState>(*guard);
    // The caches change before the change is queued. Then a send is tried at once, and the sync
    // loop retries whatever stays queued.
    apply_to_caches(worker, change, node_id_);
    worker.pending.push_back(std::move(change));
  }
  // The caller cannot see a failure: what the head did not accept stays queued.
  auto ignored = co_await process_pending_sync();
  (void)ignored;
}

// ---- naming: reads ----

Task<std::vector<MemberInfo>> HeadNodeBackend::all_members() {
  auto guard = co_await state_.read();
  if (const auto* head = std::get_if<HeadNodeState>(&*guard)) co_return head->all_members();
  std::vector<MemberInfo> list;
  for (const auto& [id, member] : std::get<WorkerNodeState>(*guard).members) list.push_back(member);
  co_return list;
}

Task<std::vector<MemberInfo>> HeadNodeBackend::alive_members() {
  auto all = co_await all_members();
  // Alive peers only: this node is left out even when alive.
  std::erase_if(all, [&](const MemberInfo& m) { return m.status != MemberStatus::Alive || m.node_id == node_id_; });
  co_return all;
}

Task<std::optional<MemberInfo>> HeadNodeBackend::get_member(NodeId node_id) {
  auto guard = co_await state_.read();
  if (const auto* head = std::get_if<HeadNodeState>(&*guard)) {
    auto it = head->members.find(node_id);
    if (it == head->members.end()) co_return std::nullopt;
    // Head entries become MemberInfo through view(); a worker's cache already holds MemberInfo.
    co_return it->second.view();
  }
  const auto& members = std::get<WorkerNodeState>(*guard).members;
  auto it = members.find(node_id);
  if (it == members.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::optional<NamedActorInfo>> HeadNodeBackend::lookup_named_actor(ActorPath path) {
  auto guard = co_await state_.read();
  const auto& table = named_table(*guard);
  auto it = table.find(path.as_str());
  if (it == table.end()) co_return std::nullopt;
  co_return it->second;
}

Task<std::optional<MemberInfo>> HeadNodeBackend::select_named_actor_instance(ActorPath path) {
  // Works on a copy of the record, so the read lock is released before get_member takes it again.
  auto record = co_await lookup_named_actor(std::move(path));
  if (!record) co_return std::nullopt;
  const auto chosen = record->select_instance();
  if (!chosen) co_return std::nullopt;
  co_return co_await get_member(*chosen);
}

Task<std::vector<MemberInfo>> HeadNodeBackend::get_named_actor_instances(ActorPath path) {
  std::vector<MemberInfo> found;
  auto record = co_await lookup_named_actor(std::move(path));
  if (!record) co_return found;
  // Nodes named by the record but absent from the member table, for example after a sweep, are
  // skipped.
  for (const NodeId node : record->instance_nodes) {
    auto member = co_await get_member(node);
    if (member) found.push_back(std::move(*member));
  }
  co_return found;
}

Task<std::vector<DetailedInstance>> HeadNodeBackend::get_named_actor_instances_detailed(ActorPath path) {
  std::vector<DetailedInstance> found;
  auto record = co_await lookup_named_actor(std::move(path));
  if (!record) co_return found;
  for (const NodeId node : record->instance_nodes) {
    auto member = co_await get_member(node);
    if (!member) continue;
    std::optional<NamedActorInstance> instance;
    // A node without a detailed entry is still listed, with an empty instance.
    if (auto it = record->instances.find(node); it != record->instances.end()) instance = it->second;
    found.emplace_back(std::move(*member), std::move(instance));
  }
  co_return found;
}

Task<std::vector<NamedActorInfo>> HeadNodeBackend::all_named_actors() {
  auto guard = co_await state_.read();
  std::vector<NamedActorInfo> list;
  for (const auto& [key, record] : named_table(*guard)) list.push_back(record);
  co_return list;
}

Task<std::optional<MemberInfo>> HeadNodeBackend::lookup_actor(ActorId actor_id) {
  std::optional<NodeId> node;
  {
    auto guard = co_await state_.read();
    const auto& actors = actor_table(*guard);
    if (auto it = actors.find(actor_id); it != actors.end()) node = it->second;
  }
  // An actor whose node has left the member table yields nothing, just like an unknown actor.
  if (!node) co_return std::nullopt;
  co_return co_await get_member(*node);
}

// ---- naming: writes ----

Task<void> HeadNodeBackend::register_named_actor(ActorPath path) {
  if (is_head()) {
    auto guard = co_await state_.write();
    // On the head, writes go straight into its tables; nothing is queued or sent.
    std::get<HeadNodeState>(*guard).register_named_actor(path, node_id_, std::nullopt, {});
    co_return;
  }
  // A plain registration carries no actor id and no metadata.
  SyncOperation change{SyncOperation::RegisterNamedActor{std::move(path), std::nullopt, {}}};
  co_await queue_change(std::move(change));
}

Task<void> HeadNodeBackend::register_named_actor_full(ActorPath path, ActorId actor_id, Metadata metadata) {
  if (is_head()) {
    auto guard = co_await state_.write();
    std::get<HeadNodeState>(*guard).register_named_actor(path, node_id_, actor_id, std::move(metadata));
    co_return;
  }
  SyncOperation change{SyncOperation::RegisterNamedActor{std::move(path), actor_id, std::move(metadata)}};
  co_await queue_change(std::move(change));
}

// With an actor id, the head keeps an instance of another actor: its own
// table shows whose instance it holds. A worker's change carries no actor id
// to the head, and its caches show the head's tables, which may lag behind
// its queued changes: it removes whatever instance it has.
Task<void> HeadNodeBackend::unregister_named_actor(ActorPath path, std::optional<ActorId> actor) {
  if (is_head()) {
    auto guard = co_await state_.write();
    std::get<HeadNodeState>(*guard).unregister_named_actor(path, node_id_, actor);
    co_return;
  }
  SyncOperation change{SyncOperation::UnregisterNamedActor{std::move(path)}};
  co_await queue_change(std::move(change));
}

// The stop reason is dropped: a failed actor is simply unregistered, with the same actor check.
Task<void> HeadNodeBackend::broadcast_named_actor_failed(ActorPath path, StopReason, std::optional<ActorId> actor) {
  co_await unregister_named_actor(std::move(path), actor);
}

Task<void> HeadNodeBackend::register_actor(ActorId actor_id) {
  if (is_head()) {
    auto guard = co_await state_.write();
    std::get<HeadNodeState>(*guard).actors.insert_or_assign(actor_id, node_id_);
    co_return;
  }
  // Only the actor id travels; the head records it against this node.
  SyncOperation change{SyncOperation::RegisterActor{actor_id}};
  co_await queue_change(std::move(change));
}

Task<void> HeadNodeBackend::unregister_actor(ActorId actor_id) {
  if (is_head()) {
    auto guard = co_await state_.write();
    std::get<HeadNodeState>(*guard).unregister_actor(actor_id);
    co_return;
  }
  SyncOperation change{SyncOperation::UnregisterActor{actor_id}};
  co_await queue_change(std::move(change));
}

}  // namespace korvane::cluster::backends
