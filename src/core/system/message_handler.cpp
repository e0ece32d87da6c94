#include "core/system/message_handler.hpp"

#include <map>
#include <unordered_map>

#include "core/cluster/backends/head.hpp"
#include "core/cluster/gossip_endpoint.hpp"
#include "core/metrics/registry.hpp"
#include "core/runtime/oneshot.hpp"

namespace korvane::system {
namespace {

using nlohmann::json;
using actor::Message;

constexpr std::string_view kActorsPrefix = "/actors/";
constexpr std::string_view kNamedPrefix = "/named/";

// An object built key by key: nlohmann's initializer lists build a temporary
// array for every pair and copy each value twice, which shows on endpoints
// polled often.
class Object {
 public:
  template <class T>
  Object& add(std::string_view key, T&& value) {
    value_.get_ref<json::object_t&>().emplace(std::string(key), json(std::forward<T>(value)));
    return *this;
  }
  json take() { return std::move(value_); }

 private:
  json value_ = json::object();
};

json member_json(const cluster::MemberInfo& member) {
  return Object()
      .add("addr", korvane::to_string(member.addr))
      .add("gossip_addr", korvane::to_string(member.gossip_addr))
      .add("incarnation", member.incarnation)
      .add("node_id", actor::to_string(member.node_id))
      .add("status", cluster::to_string(member.status))
      .take();
}

json metadata_json(const std::shared_ptr<const Metadata>& metadata) {
  json out = json::object();
  if (metadata) {
    for (const auto& [key, value] : *metadata) out[key] = value;
  }
  return out;
}

// Puts the envelope into the mailbox, waiting for room; false when it is closed.
runtime::Task<bool> deliver(actor::MailboxSender sender, actor::Envelope envelope) {
  const auto refused = sender.try_send(std::move(envelope));
  if (!refused) co_return true;
  if (*refused == runtime::TrySendError::Closed) co_return false;
  co_return co_await sender.send(std::move(envelope));
}

}  // namespace

SystemMessageHandler::SystemMessageHandler(std::shared_ptr<ActorSystem> system)
    : node_id_(system->node_id()), registry_(system->registry()), cluster_(system->cluster()),
      system_(std::move(system)) {}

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

runtime::Task<Result<Message>> SystemMessageHandler::handle_message_full(std::string path, Message message) {
  auto name = target_name(path);
  if (!name.ok()) co_return std::move(name).error();
  auto sender = registry_->find_actor_sender(name.value());
  if (!sender) co_return RuntimeError::actor_not_found(std::move(name).value());
  auto reply = runtime::oneshot<Result<Message>>();
  actor::Envelope envelope{std::move(message), actor::Responder(std::move(reply.first))};
  if (!co_await deliver(std::move(*sender), std::move(envelope))) {
    co_return RuntimeError::actor_stopped(std::move(name).value());
  }
  auto answer = co_await reply.second.recv();
  if (!answer) co_return RuntimeError::actor_stopped(std::move(name).value());
  co_return std::move(*answer);
}

runtime::Task<Result<Message>> SystemMessageHandler::handle_message_simple(std::string path, std::string msg_type,
                                                                           Bytes payload) {
  co_return co_await handle_message_full(std::move(path), Message::single(msg_type, std::move(payload)));
}

runtime::Task<Result<void>> SystemMessageHandler::handle_tell(std::string path, std::string msg_type,
                                                              Bytes payload) {
  auto name = target_name(path);
  if (!name.ok()) co_return std::move(name).error();
  auto sender = registry_->find_actor_sender(name.value());
  if (!sender) co_return RuntimeError::actor_not_found(std::move(name).value());
  actor::Envelope envelope{Message::single(msg_type, std::move(payload)), actor::Responder()};
  if (!co_await deliver(std::move(*sender), std::move(envelope))) {
    co_return RuntimeError::actor_stopped(std::move(name).value());
  }
  co_return Result<void>();
}

runtime::Task<Result<std::optional<Bytes>>> SystemMessageHandler::handle_gossip(Bytes body, SocketAddr peer) {
  co_return co_await cluster::handle_gossip_request(*cluster_, std::move(body), peer);
}

runtime::Task<Result<std::optional<Bytes>>> SystemMessageHandler::handle_head_api(std::string path,
                                                                                std::string method, Bytes body) {
  co_return co_await cluster::backends::handle_head_api(*cluster_, std::move(path), std::move(method),
                                                        std::move(body));
}

runtime::Task<json> SystemMessageHandler::health_check() {
  // Each id's first name, in the iteration order of the name table.
  std::unordered_map<actor::ActorId, std::string> names;
  registry_->actor_names().for_each(
      [&](const std::string& name, const actor::ActorId& id) { names.try_emplace(id, name); });

  json actors = json::array();
  registry_->local_actors().for_each([&](const actor::ActorId& id, const LocalActorHandle& handle) {
    const auto found = names.find(id);
    std::string id_text = actor::to_string(id);
    Object entry;
    entry.add("metadata", metadata_json(handle.metadata))
        .add("name", found == names.end() ? id_text : found->second)
        .add("stats", handle.stats ? handle.stats->to_json() : ActorStats().to_json())
        .add("local_id", std::move(id_text));
    if (handle.named_path) entry.add("named_path", handle.named_path->as_str());
    actors.push_back(entry.take());
  });
  json named = json::array();
  registry_->named_paths().for_each([&](const std::string& path, const std::string& name) {
    named.push_back(Object().add("actor_name", name).add("path", path).take());
  });

  json cluster_part = nullptr;
  {
    auto slot = co_await cluster_->read();
    const cluster::BackendHandle backend = *slot;
    if (backend) {
      const auto members = co_await backend->all_members();
      const auto records = co_await backend->all_named_actors();
      json member_list = json::array();
      for (const auto& member : members) member_list.push_back(member_json(member));
      json record_list = json::array();
      for (const auto& record : records) {
        record_list.push_back(
            Object().add("instance_count", record.instance_nodes.size()).add("path", record.path.as_str()).take());
      }
      cluster_part = Object()
                         .add("members", std::move(member_list))
                         .add("members_count", members.size())
                         .add("named_actors", std::move(record_list))
                         .add("named_actors_count", records.size())
                         .take();
    }
  }
  const auto count = actors.size();
  auto document = Object()
                      .add("actors", std::move(actors))
                      .add("actors_count", count)
                      .add("cluster", std::move(cluster_part))
                      .add("named_actors", std::move(named))
                      .add("node_id", actor::to_string(node_id_))
                      .take();
  co_return document;
}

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
    if (path == "system/core" || !record.instance_nodes.contains(node_id_)) continue;
    std::string_view name = path;
    if (name.starts_with("actors/")) name.remove_prefix(7);
    const bool system_actor = name.starts_with('_');
    if (system_actor && !include_all) continue;
    json entry = Object().add("name", name).add("type", system_actor ? "system" : "user").take();
    if (const auto instance = record.instances.find(node_id_); instance != record.instances.end()) {
      entry["actor_id"] = actor::to_string(instance->second.actor_id);
      for (const auto& [key, value] : instance->second.metadata) entry[key] = value;
    }
    list.push_back(std::move(entry));
  }
  co_return list;
}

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
      for (const auto& member : members) ++counts[std::string(cluster::to_string(member.status))];
      snapshot.member_counts.assign(counts.begin(), counts.end());
    }
  }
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
  snapshot.actors_created_total = system_->actors_created();
  snapshot.actors_stopped_total = system_->actors_stopped();
  co_return metrics::METRICS().export_prometheus(snapshot);
}

}  // namespace korvane::system
