/*
 * Answers what reaches this node from outside. It resolves a request path to a local actor's
 * registry name and puts a message into that actor's mailbox, waiting for the reply on an ask. It
 * passes gossip and head-node API calls on to the cluster module, and renders the health,
 * actor-list, member and Prometheus reports. Most reports take the cluster backend slot for
 * reading, await the backend's data and then read the registry's tables. The health report is
 * written straight into a JsonWriter, with a path that needs no wait when the node has no backend.
 */
#include "core/system/message_handler.hpp"

#include <algorithm>
#include <map>

#include <boost/container/small_vector.hpp>

#include "core/cluster/backends/head.hpp"
#include "core/cluster/gossip_endpoint.hpp"
#include "core/json_writer.hpp"
#include "core/metrics/registry.hpp"
#include "core/runtime/oneshot.hpp"

namespace korvane::system {
namespace {

using nlohmann::json;
using actor::Message;

// "/actors/{name}" addresses a local actor by its registry name; "/named/{path}" addresses it by a
// named path that the registry maps to a name.
constexpr std::string_view kActorsPrefix = "/actors/";
constexpr std::string_view kNamedPrefix = "/named/";

// An object built key by key: nlohmann's initializer lists build a temporary
// array for every pair and copy each value twice, which shows on endpoints
// polled often.
class Object {
 public:
  // Emplace does not overwrite: when a key is added twice, the first value stays.
  template <class T>
  Object& add(std::string_view key, T&& value) {
    value_.get_ref<json::object_t&>().emplace(std::string(key), json(std::forward<T>(value)));
    return *this;
  }
  // Moves the built value out, so call it once per builder.
  json take() { return std::move(value_); }

 private:
  json value_ = json::object();
};

// Puts the envelope into the mailbox if it has room: true once it is in,
// false when the mailbox is closed, nothing when it is full (the envelope
// stays with the caller, who waits for room with send). A mailbox with room
// thus takes it without a wait or a coroutine frame.
std::optional<bool> try_deliver(actor::MailboxSender& sender, actor::Envelope& envelope) {
  // An empty result means the mailbox took the envelope; otherwise the result holds why it was
  // refused.
  const auto refused = sender.try_send(std::move(envelope));
  if (!refused) return true;
  if (*refused == runtime::TrySendError::Closed) return false;
  return std::nullopt;
}

}  // namespace

// Copies the node id and its text once, and keeps shares of the registry and the cluster slot, so
// requests reach them without going through the system.
SystemMessageHandler::SystemMessageHandler(std::shared_ptr<ActorSystem> system)
    : node_id_(system->node_id()),
      node_id_text_(actor::to_string(node_id_)),
      registry_(system->registry()),
      cluster_(system->cluster()),
      system_(std::move(system)) {}

// Examples: "/actors/counter" gives "counter"; "/named/svc/echo" gives the name registered for
// "svc/echo", or NamedActorNotFound; any other path, such as "/foo", gives InvalidActorPath.
Result<std::string> SystemMessageHandler::target_name(std::string_view path) const {
  if (path.starts_with(kActorsPrefix)) return std::string(path.substr(kActorsPrefix.size()));
  if (path.starts_with(kNamedPrefix)) {
    const auto named = path.substr(kNamedPrefix.size());
    auto name = registry_->get_actor_name_by_path(named);
    if (!name) return RuntimeError::named_actor_not_found(std::string(named));
    return std::move(*name);
  }
  return RuntimeError::invalid_actor_path(std::string(path));
}

// Sends the message with a one-shot responder and waits for the answer. An unknown name gives
// ActorNotFound. A closed mailbox, or a responder dropped without an answer, gives ActorStopped.
// An answer from the actor, error or not, is returned as it is.
runtime::Task<Result<Message>> SystemMessageHandler::handle_message_full(std::string path, Message message) {
  auto name = target_name(path);
  if (!name.ok()) co_return std::move(name).error();
  auto sender = registry_->find_actor_sender(name.value());
  if (!sender) co_return RuntimeError::actor_not_found(std::move(name).value());
  auto reply = runtime::oneshot<Result<Message>>();
  actor::Envelope envelope{std::move(message), actor::Responder(std::move(reply.first))};
  auto delivered = try_deliver(*sender, envelope);
  if (!delivered) delivered = co_await sender->send(std::move(envelope));
  if (!*delivered) co_return RuntimeError::actor_stopped(std::move(name).value());
  auto answer = co_await reply.second.recv();
  // An empty recv means the responder went away without answering; the caller is told the actor
  // stopped.
  if (!answer) co_return RuntimeError::actor_stopped(std::move(name).value());
  co_return std::move(*answer);
}

// Wraps the type and payload as a single-part message and takes the ask path.
runtime::Task<Result<Message>> SystemMessageHandler::handle_message_simple(std::string path, std::string msg_type,
                                                                           Bytes payload) {
  co_return co_await handle_message_full(std::move(path), Message::single(msg_type, std::move(payload)));
}

// Same route as an ask, but with an empty responder and no reply to wait for: success only means
// the envelope entered the mailbox.
runtime::Task<Result<void>> SystemMessageHandler::handle_tell(std::string path, std::string msg_type,
                                                              Bytes payload) {
  auto name = target_name(path);
  if (!name.ok()) co_return std::move(name).error();
  auto sender = registry_->find_actor_sender(name.value());
  if (!sender) co_return RuntimeError::actor_not_found(std::move(name).value());
  actor::Envelope envelope{Message::single(msg_type, std::move(payload)), actor::Responder()};
  auto delivered = try_deliver(*sender, envelope);
  if (!delivered) delivered = co_await sender->send(std::move(envelope));
  if (!*delivered) co_return RuntimeError::actor_stopped(std::move(name).value());
  co_return Result<void>();
}

// Passes the body and the sender's address to the cluster module's gossip handler, whose optional
// bytes are the reply body.
runtime::Task<Result<std::optional<Bytes>>> SystemMessageHandler::handle_gossip(Bytes body, SocketAddr peer) {
  co_return co_await cluster::handle_gossip_request(*cluster_, std::move(body), peer);
}

runtime::Task<Result<std::optional<Bytes>>> SystemMessageHandler::handle_head_api(std::string path,
                                                                                std::string method, Bytes body) {
  co_return co_await cluster::backends::handle_head_api(*cluster_, std::move(path), std::move(method),
                                                        std::move(body));
}

// Renders the health bytes and parses them back, so callers that want a JSON value get the same
// document as the byte form, at the cost of one parse.
runtime::Task<json> SystemMessageHandler::health_check() {
  const auto text = co_await health_json();
  co_return json::parse(text.begin(), text.end());
}

// Written directly rather than built as an nlohmann value: /health is polled
// often. Keys in byte order.
void SystemMessageHandler::write_health_actors(JsonWriter& out) const {
  // Each id's first name, in the iteration order of the name table: sorted by
  // id, ties kept in that order, so the first of an id's run is its first name.
  boost::container::small_vector<std::pair<actor::ActorId, std::string>, 4> names;
  registry_->actor_names().for_each(
      [&](const std::string& name, const actor::ActorId& id) { names.emplace_back(id, name); });
  std::stable_sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Binary search over the sorted pairs: it returns the id's first name, or null when the name
  // table has no entry for the id.
  const auto name_of = [&names](const actor::ActorId& id) -> const std::string* {
    const auto found = std::lower_bound(names.begin(), names.end(), id,
                                        [](const auto& entry, const actor::ActorId& key) { return entry.first < key; });
    return found != names.end() && found->first == id ? &found->second : nullptr;
  };

  // Opens the top-level object, which write_health_names closes. The keys come in the order
  // actors, actors_count, cluster, named_actors, node_id.
  out.begin_object().key("actors").begin_array();
  std::uint64_t count = 0;
  registry_->local_actors().for_each([&](const actor::ActorId& id, const LocalActorHandle& handle) {
    ++count;
    // The id written as 32 characters with no terminator; the view has a fixed length. The same
    // text also serves as the name of an actor the name table does not list.
    char id_digits[32];
    write_hex32(id.value(), id_digits);
    const std::string_view id_text(id_digits, sizeof id_digits);
    const std::string* name = name_of(id);
    out.begin_object().key("local_id").value(id_text).key("metadata").begin_object();
    if (handle.metadata) {
      for (const auto& [key, value] : *handle.metadata) out.key(key).value(value);
    }
    out.end_object().key("name").value(name == nullptr ? id_text : std::string_view(*name));
    if (handle.named_path) out.key("named_path").value(handle.named_path->as_str());
    // A handle without stats reports zeros from this local empty ActorStats.
    const ActorStats none;
    const ActorStats& stats = handle.stats ? *handle.stats : none;
    out.key("stats")
        .begin_object()
        .key("message_count")
        .value(stats.message_count.load(std::memory_order_relaxed))
        .key("start_count")
        .value(stats.start_count.load(std::memory_order_relaxed))
        .key("stop_count")
        .value(stats.stop_count.load(std::memory_order_relaxed))
        .end_object()
        .end_object();
  });
  // Ends right after the key "cluster", so the caller must write its value next: either null or
  // the backend object.
  out.end_array().key("actors_count").value(count).key("cluster");
}

void SystemMessageHandler::write_health_names(JsonWriter& out) const {
  out.key("named_actors").begin_array();
  registry_->named_paths().for_each([&](const std::string& path, const std::string& name) {
    out.begin_object().key("actor_name").value(name).key("path").value(path).end_object();
  });
  // Closes the top-level object opened in write_health_actors.
  out.end_array().key("node_id").value(node_id_text_).end_object();
}

// Returns the whole document only when the cluster slot can be read without waiting and holds no
// backend. Otherwise it returns nothing, and health_json builds the document on its waiting path.
std::optional<Bytes> SystemMessageHandler::health_json_now() {
  // Without a backend the "cluster" value is null, and nothing needs a wait.
  auto slot = cluster_->try_read();
  // `!slot` means the lock is busy; `**slot` being true means a backend is set. Either case leaves
  // the work to the waiting path.
  if (!slot || **slot) return std::nullopt;
  JsonWriter out;
  write_health_actors(out);
  out.null();
  write_health_names(out);
  return out.take_bytes();
}

runtime::Task<Bytes> SystemMessageHandler::health_json() {
  // Fast path: no coroutine suspends on a node without a backend.
  if (auto now = health_json_now()) co_return std::move(*now);
  JsonWriter out;
  write_health_actors(out);
  {
    // Here the slot was busy or holds a backend, whose members take a wait.
    auto slot = co_await cluster_->read();
    const cluster::BackendHandle backend = *slot;
    if (backend) {
      // Both lists are fetched before anything is written, while the slot is still held for
      // reading until this block ends.
      const auto members = co_await backend->all_members();
      const auto records = co_await backend->all_named_actors();
      out.begin_object().key("members").begin_array();
      for (const auto& member : members) {
        out.begin_object()
            .key("addr")
            .value(korvane::to_string(member.addr))
            .key("gossip_addr")
            .value(korvane::to_string(member.gossip_addr))
            .key("incarnation")
            .value(member.incarnation)
            .key("node_id")
            .value(actor::to_string(member.node_id))
            .key("status")
            .value(cluster::to_string(member.status))
            .end_object();
      }
      // Each count is the size of the array just written, for example members_count 3 after three
      // member objects.
      out.end_array().key("members_count").value(members.size()).key("named_actors").begin_array();
      for (const auto& record : records) {
        out.begin_object()
            .key("instance_count")
            .value(record.instance_nodes.size())
            .key("path")
            .value(record.path.as_str())
            .end_object();
      }
      out.end_array().key("named_actors_count").value(records.size()).end_object();
    } else {
      out.null();
    }
  }
  write_health_names(out);
  co_return out.take_bytes();
}

// Lists the named actors that have an instance on this node. It reads the backend's records, not
// the local registry, so a node without a backend returns an empty array.
runtime::Task<json> SystemMessageHandler::actors_list(bool include_all) {
  std::vector<cluster::NamedActorInfo> records;
  {
    auto slot = co_await cluster_->read();
    const cluster::BackendHandle backend = *slot;
    if (!backend) co_return json::array();
    records = co_await backend->all_named_actors();
  }
  json list = json::array();
  for (const auto& record : records) {
    const auto& path = record.path.as_str();
    // "system/core" is never listed, and neither is a record that has no instance on this node.
    if (path == "system/core" || !record.instance_nodes.contains(node_id_)) continue;
    std::string_view name = path;
    // For example, "actors/_probe" shows as "_probe" of type system and appears only with
    // include_all; "actors/counter" shows as "counter" of type user.
    if (name.starts_with("actors/")) name.remove_prefix(7);
    const bool system_actor = name.starts_with('_');
    if (system_actor && !include_all) continue;
    json entry = Object().add("name", name).add("type", system_actor ? "system" : "user").take();
    // actor_id appears only when the record holds this node's instance. Its metadata keys are then
    // copied onto the entry and overwrite name, type or actor_id when the keys match.
    if (const auto instance = record.instances.find(node_id_); instance != record.instances.end()) {
      entry["actor_id"] = actor::to_string(instance->second.actor_id);
      for (const auto& [key, value] : instance->second.metadata) entry[key] = value;
    }
    list.push_back(std::move(entry));
  }
  co_return list;
}

// Without a backend, the list holds this node alone as Alive, with no addr; with one, it holds
// every member the backend reports.
runtime::Task<json> SystemMessageHandler::cluster_members() {
  auto slot = co_await cluster_->read();
  const cluster::BackendHandle backend = *slot;
  json list = json::array();
  if (!backend) {
    list.push_back(Object().add("node_id", actor::to_string(node_id_)).add("status", "Alive").take());
    co_return list;
  }
  const auto members = co_await backend->all_members();
  for (const auto& member : members) {
    list.push_back(Object()
                       .add("addr", korvane::to_string(member.addr))
                       .add("node_id", actor::to_string(member.node_id))
                       .add("status", cluster::to_string(member.status))
                       .take());
  }
  co_return list;
}

runtime::Task<std::string> SystemMessageHandler::prometheus_metrics() {
  metrics::NodeMetricsSnapshot snapshot;
  {
    auto slot = co_await cluster_->read();
    const cluster::BackendHandle backend = *slot;
    if (backend) {
      std::map<std::string, std::uint64_t> counts;
      const auto members = co_await backend->all_members();
      // Counts members per status text. The std::map orders the statuses by name, for example
      // Alive before Dead, before they go into the snapshot.
      for (const auto& member : members) ++counts[std::string(cluster::to_string(member.status))];
      snapshot.member_counts.assign(counts.begin(), counts.end());
    }
  }
  // Actors and their message counts are summed from the live registry at the moment of the call.
  std::uint64_t actors = 0;
  std::uint64_t messages = 0;
  registry_->local_actors().for_each([&](const actor::ActorId&, const LocalActorHandle& handle) {
    ++actors;
    if (handle.stats) messages += handle.stats->message_count.load(std::memory_order_relaxed);
  });
  snapshot.node_id = node_id_;
  snapshot.actors_total = actors;
  // Messages of stopped actors still count: the figure never falls.
  snapshot.messages_total = messages + system_->messages_of_stopped_actors();
  // Created and stopped totals come from the system's running counters, not from the registry.
  snapshot.actors_created_total = system_->actors_created();
  snapshot.actors_stopped_total = system_->actors_stopped();
  co_return metrics::METRICS().export_prometheus(snapshot);
}

}  // namespace korvane::system
