// The head's side of the head API: routing by method and path, and the
// route handlers over the head's tables.
#include "core/cluster/backends/head.hpp"

#include "core/log.hpp"

namespace korvane::cluster::backends {

using runtime::Task;

namespace {

// Log target shared with the rest of the head backend, so head API messages log under the same
// name.
constexpr std::string_view kTarget = kHeadLogTarget;

// The head API endpoints; find_route turns a method and path into one of these, and
// handle_head_api dispatches each to one handler.
enum class Route {
  Sync,
  Members,
  NamedActors,
  Register,
  Heartbeat,
  RegisterNamedActor,
  UnregisterNamedActor,
  RegisterActor,
  UnregisterActor,
};

// Exact method and path: no prefix match, no trailing slash.
std::optional<Route> find_route(std::string_view method, std::string_view path) {
  struct Entry {
    std::string_view path;
    Route route;
    // True only for the three read routes (sync, members, named_actors), which also accept GET.
    bool reads;  // GET or POST; the others POST only
  };
  static constexpr Entry kRoutes[] = {
      {"/cluster/head/sync", Route::Sync, true},
      {"/cluster/head/members", Route::Members, true},
      {"/cluster/head/named_actors", Route::NamedActors, true},
      {"/cluster/head/register", Route::Register, false},
      {"/cluster/head/heartbeat", Route::Heartbeat, false},
      {"/cluster/head/named_actor/register", Route::RegisterNamedActor, false},
      {"/cluster/head/named_actor/unregister", Route::UnregisterNamedActor, false},
      {"/cluster/head/actor/register", Route::RegisterActor, false},
      {"/cluster/head/actor/unregister", Route::UnregisterActor, false},
  };
  // Paths are unique in the table, so the first path match settles the answer. For example, "GET
  // /cluster/head/register" matches the path but is refused, and "POST /cluster/head/sync/"
  // matches no path. Either way no route comes back, and handle_head_api reports an unknown
  // endpoint.
  for (const auto& entry : kRoutes) {
    if (entry.path != path) continue;
    if (method == "POST" || (entry.reads && method == "GET")) return entry.route;
    return std::nullopt;
  }
  return std::nullopt;
}

// A read handler's bytes become the reply. An error passes through unchanged.
Result<std::optional<Bytes>> as_reply(Result<Bytes> reply) {
  if (!reply) return std::move(reply).error();
  return std::optional<Bytes>(std::move(reply).value());
}

// A write handler's success becomes an empty reply, which is not the same as no value: no value
// means this node does not serve the head API at all.
Result<std::optional<Bytes>> as_reply(Result<void> done) {
  if (!done) return std::move(done).error();
  return std::optional<Bytes>(Bytes{});
}

}  // namespace

Task<Result<std::optional<Bytes>>> handle_head_api(const ClusterSlot& slot, std::string path, std::string method,
                                                   Bytes body) {
  // Held for the whole request: the backend's state lock is taken inside it.
  auto guard = co_await slot.read();
  const BackendHandle& backend = *guard;
  if (!backend) co_return RuntimeError::cluster_not_initialized();
  auto* head = backend_cast<HeadNodeBackend>(*backend);
  // A worker, or a backend of another type, answers with no value and no error, so the caller can
  // treat the request as not served here.
  if (head == nullptr || !head->is_head()) co_return std::optional<Bytes>();
  const auto route = find_route(method, path);
  // Unlike the worker case, a head that gets an unknown method or path answers with an error that
  // names both.
  if (!route) co_return RuntimeError::other("Unknown head API endpoint: " + method + " " + path);
  switch (*route) {
    case Route::Sync: co_return as_reply(co_await head->handle_sync());
    case Route::Members: co_return as_reply(co_await head->handle_members());
    case Route::NamedActors: co_return as_reply(co_await head->handle_named_actors());
    case Route::Register: co_return as_reply(co_await head->handle_register_node(body));
    case Route::Heartbeat: co_return as_reply(co_await head->handle_heartbeat(body));
    case Route::RegisterNamedActor: co_return as_reply(co_await head->handle_register_named_actor(body));
    case Route::UnregisterNamedActor: co_return as_reply(co_await head->handle_unregister_named_actor(body));
    case Route::RegisterActor: co_return as_reply(co_await head->handle_register_actor(body));
    case Route::UnregisterActor: co_return as_reply(co_await head->handle_unregister_actor(body));
  }
  // Reached only if the route holds a value outside the enum's cases. It keeps every path
  // returning a result.
  co_return RuntimeError::other("Unknown head API endpoint: " + method + " " + path);
}

// All three tables are copied under one read lock, so a reply never mixes state from before and
// after a write. The encoding happens after the lock is released.
Task<Result<Bytes>> HeadNodeBackend::handle_sync() {
  SyncResponse response;
  {
    auto guard = co_await state_.read();
    // std::get throws if the state holds a worker's alternative. handle_head_api reaches this only
    // after is_head() is true.
    const auto& head = std::get<HeadNodeState>(*guard);
    response.members = head.all_members();
    response.named_actors = head.all_named_actors();
    response.actors.assign(head.actors.begin(), head.actors.end());
  }
  co_return response.encode();
}

Task<Result<Bytes>> HeadNodeBackend::handle_members() {
  // all_members takes the state lock itself, so this reply is a separate snapshot from any other
  // call.
  const auto members = co_await all_members();
  co_return encode_members(members);
}

Task<Result<Bytes>> HeadNodeBackend::handle_named_actors() {
  const auto records = co_await all_named_actors();
  co_return encode_named_actors(records);
}

Task<Result<void>> HeadNodeBackend::handle_register_node(ByteView body) {
  auto request = RegisterNodeRequest::decode(body);
  if (!request) co_return std::move(request).error();
  auto guard = co_await state_.write();
  // insert_or_assign makes a repeat registration replace the address and restart the timestamp
  // rather than fail. For example, a node that comes back on a new port is listed at the new port.
  std::get<HeadNodeState>(*guard).members.insert_or_assign(
      request->node_id, MemberEntry{request->node_id, request->addr, unix_millis()});
  KLOG_INFO(kTarget, "Node registered", {"node_id", request->node_id}, {"addr", korvane::to_string(request->addr)});
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::handle_heartbeat(ByteView body) {
  auto request = HeartbeatRequest::decode(body);
  if (!request) co_return std::move(request).error();
  bool known = false;
  {
    auto guard = co_await state_.write();
    known = std::get<HeadNodeState>(*guard).update_heartbeat(request->node_id);
  }
  if (!known) co_return RuntimeError::node_not_found(actor::to_string(request->node_id));
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::handle_register_named_actor(ByteView body) {
  auto request = RegisterNamedActorRequest::decode(body);
  if (!request) co_return std::move(request).error();
  auto guard = co_await state_.write();
  std::get<HeadNodeState>(*guard).register_named_actor(request->path, request->node_id, request->actor_id,
                                                         std::move(request->metadata));
  KLOG_DEBUG(kTarget, "Named actor registered on head", {"path", request->path.as_str()},
             {"node_id", request->node_id});
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::handle_unregister_named_actor(ByteView body) {
  auto request = UnregisterNamedActorRequest::decode(body);
  if (!request) co_return std::move(request).error();
  auto guard = co_await state_.write();
  std::get<HeadNodeState>(*guard).unregister_named_actor(request->path, request->node_id);
  KLOG_DEBUG(kTarget, "Named actor unregistered from head", {"path", request->path.as_str()},
             {"node_id", request->node_id});
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::handle_register_actor(ByteView body) {
  auto request = ActorLocation::decode(body);
  if (!request) co_return std::move(request).error();
  auto guard = co_await state_.write();
  // The last registration wins: an actor id registered again from another node now maps to that
  // node.
  std::get<HeadNodeState>(*guard).actors.insert_or_assign(request->actor_id, request->node_id);
  KLOG_DEBUG(kTarget, "Actor registered on head", {"actor_id", request->actor_id}, {"node_id", request->node_id});
  co_return Result<void>();
}

Task<Result<void>> HeadNodeBackend::handle_unregister_actor(ByteView body) {
  auto request = ActorLocation::decode(body);
  if (!request) co_return std::move(request).error();
  auto guard = co_await state_.write();
  auto& head = std::get<HeadNodeState>(*guard);
  // A node removes only its own actors, and learns nothing from trying others'.
  auto it = head.actors.find(request->actor_id);
  // For example, if actor A is recorded on node N1 and N2 asks to unregister A, the entry stays
  // and N2 still gets success, the same as for an unknown actor.
  if (it == head.actors.end() || it->second != request->node_id) co_return Result<void>();
  head.unregister_actor(request->actor_id);
  KLOG_DEBUG(kTarget, "Actor unregistered from head", {"actor_id", request->actor_id}, {"node_id", request->node_id});
  co_return Result<void>();
}

}  // namespace korvane::cluster::backends
