/*
 * Forwards each operation to one of the sharded maps: writes insert, replace or try-insert, and
 * reads return copies wrapped in optionals. The two cross-table lookups chain a read of the name
 * table into a read of the handle table.
 */
#include "core/system/registry.hpp"

namespace korvane::system {

void ActorRegistry::register_actor(actor::ActorId actor_id, LocalActorHandle handle) {
  // The replaced handle is released outside the shard lock.
  auto replaced = local_actors_.insert(actor_id, std::move(handle));
}

void ActorRegistry::register_name(std::string name, actor::ActorId actor_id) {
  actor_names_.insert(std::move(name), actor_id);
}

bool ActorRegistry::claim_name(std::string name, actor::ActorId actor_id) {
  // try_insert leaves an existing entry untouched, so a losing claim changes nothing and the first
  // holder keeps the name.
  return actor_names_.try_insert(std::move(name), actor_id);
}

void ActorRegistry::register_named_path(std::string path, std::string name) {
  named_paths_.insert(std::move(path), std::move(name));
}

std::optional<LocalActorHandle> ActorRegistry::get_handle(actor::ActorId actor_id) const {
  return local_actors_.get(actor_id);
}

std::optional<actor::MailboxSender> ActorRegistry::get_sender(actor::ActorId actor_id) const {
  // read returns a guard that keeps the shard read-locked while the sender is copied out of it.
  const auto handle = local_actors_.read(actor_id);
  if (!handle) return std::nullopt;
  return (*handle)->sender;
}

std::optional<actor::ActorId> ActorRegistry::get_actor_id(std::string_view name) const {
  return actor_names_.get(name);
}

bool ActorRegistry::has_name(std::string_view name) const { return actor_names_.contains(name); }

std::optional<std::string> ActorRegistry::get_actor_name_by_path(std::string_view path) const {
  return named_paths_.get(path);
}

std::optional<std::pair<actor::ActorId, LocalActorHandle>> ActorRegistry::remove_handle(actor::ActorId actor_id) {
  return local_actors_.remove(actor_id);
}

std::optional<std::pair<std::string, actor::ActorId>> ActorRegistry::remove_by_name(std::string_view name) {
  return actor_names_.remove(name);
}

std::optional<actor::ActorRef> ActorRegistry::local_actor_ref_by_name(std::string_view name) const {
  // The name's shard stays read-locked while the handle is looked up.
  const auto id = actor_names_.read(name);
  // A missing name and a name with no handle both read as absent; the caller cannot tell them
  // apart.
  if (!id) return std::nullopt;
  const auto handle = local_actors_.read(**id);
  // A name can outlive its handle between the separate removals of a stop.
  if (!handle) return std::nullopt;
  return actor::ActorRef((*handle)->actor_id, (*handle)->sender);
}

std::optional<actor::MailboxSender> ActorRegistry::find_actor_sender(std::string_view name_or_id) const {
  if (const auto id = actor_names_.read(name_or_id)) {
    // If the name is registered but its handle is gone, the text is still tried as an id below.
    if (auto sender = get_sender(**id)) return sender;
  }
  const auto parsed = actor::ActorId::parse(name_or_id);
  if (!parsed) return std::nullopt;
  return get_sender(*parsed);
}

// Returns the lifecycle's task directly; the watcher table is emptied only when the caller awaits
// it.
runtime::Task<void> ActorRegistry::clear_lifecycle() { return lifecycle_.clear(); }

}  // namespace korvane::system
