// The node's tables of its local actors: by id, names to ids, named paths to
// names, and the watchers. Each table is a sharded concurrent map; every
// operation holds one shard lock only for its own duration, so sequences of
// operations (spawn registering id, name and path; a stop removing them) are
// not atomic and a concurrent lookup may see a partial state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/actor/address.hpp"
#include "core/actor/mailbox.hpp"
#include "core/actor/reference.hpp"
#include "core/runtime/sharded_map.hpp"
#include "core/runtime/task.hpp"
#include "core/system/handle.hpp"
#include "core/system/name_turns.hpp"
#include "core/system/watch.hpp"

namespace korvane::system {

class ActorRegistry {
 public:
  using LocalActors = runtime::ShardedMap<actor::ActorId, LocalActorHandle>;
  using ActorNames = runtime::ShardedMap<std::string, actor::ActorId, runtime::TextHash>;
  using NamedPaths = runtime::ShardedMap<std::string, std::string, runtime::TextHash>;

  // Inserts, replacing (and releasing) a handle stored under the id.
  void register_actor(actor::ActorId actor_id, LocalActorHandle handle);
  // Inserts, replacing any id stored under the name.
  void register_name(std::string name, actor::ActorId actor_id);
  // Inserts only when the name is free; true when it did. Atomic: of two
  // claims of one name exactly one succeeds.
  bool claim_name(std::string name, actor::ActorId actor_id);
  // Inserts, replacing any name stored under the path.
  void register_named_path(std::string path, std::string name);

  // A copy of the actor's handle: holding it locks nothing.
  std::optional<LocalActorHandle> get_handle(actor::ActorId actor_id) const;
  // The actor's mailbox sender.
  std::optional<actor::MailboxSender> get_sender(actor::ActorId actor_id) const;
  std::optional<actor::ActorId> get_actor_id(std::string_view name) const;
  bool has_name(std::string_view name) const;
  std::optional<std::string> get_actor_name_by_path(std::string_view path) const;

  std::optional<std::pair<actor::ActorId, LocalActorHandle>> remove_handle(actor::ActorId actor_id);
  std::optional<std::pair<std::string, actor::ActorId>> remove_by_name(std::string_view name);

  // A local reference to the actor registered under the name.
  std::optional<actor::ActorRef> local_actor_ref_by_name(std::string_view name) const;
  // The mailbox sender of the actor registered under the text, else of the
  // actor whose id the text is in any UUID form.
  std::optional<actor::MailboxSender> find_actor_sender(std::string_view name_or_id) const;

  // Empties the watcher table.
  runtime::Task<void> clear_lifecycle();

  // The tables as a whole, for listings, reports and the stop path.
  LocalActors& local_actors() noexcept { return local_actors_; }
  const LocalActors& local_actors() const noexcept { return local_actors_; }
  ActorNames& actor_names() noexcept { return actor_names_; }
  const ActorNames& actor_names() const noexcept { return actor_names_; }
  NamedPaths& named_paths() noexcept { return named_paths_; }
  const NamedPaths& named_paths() const noexcept { return named_paths_; }
  ActorLifecycle& lifecycle() noexcept { return lifecycle_; }
  // Spawns and clean-ups of a named path take turns (see NameTurns).
  NameTurns& name_turns() noexcept { return name_turns_; }

 private:
  LocalActors local_actors_;
  ActorNames actor_names_;
  NamedPaths named_paths_;
  ActorLifecycle lifecycle_;
  NameTurns name_turns_;
};

}  // namespace korvane::system
