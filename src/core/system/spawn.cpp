#include "core/actor/context.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"

namespace korvane::system {
namespace {

// What an actor's task and its registry entry share, in one allocation: the
// actor's cancellation token, the latch the task sets when it ends, and the
// actor's counters.
struct ActorShared {
  runtime::detail::ChildLatch token;
  runtime::detail::Latch ended;
  ActorStats stats;
};

// Starts the actor's task on the given runtime context.
runtime::TaskHandle start_actor_task(std::size_t context_index, ActorRun run,
                                     std::shared_ptr<runtime::detail::Latch> ended) {
  return runtime::spawn(runtime::Runtime::get().executor(context_index), run_supervision_loop(std::move(run)),
                        std::move(ended));
}

}  // namespace

runtime::Task<Result<actor::ActorRef>> ActorSystem::spawn_internal(ActorSource source,
                                                                   std::optional<actor::ActorPath> path,
                                                                   SpawnOptions options) {
  auto self = shared_from_this();
  if (auto stopped = stopped_error()) co_return std::move(*stopped);
  std::optional<std::string> name;
  if (path) name = path->as_str();
  // The claim of the name, its path and its announcement happen in one turn
  // of the path: the clean-up of an earlier holder of the name, which takes a
  // turn of its own, then finds either all of them or none (see NameTurns).
  // Taken before anything else, so that a spawn given up while it waits for
  // the turn leaves nothing behind.
  std::optional<NameTurns::Turn> turn;
  if (name) {
    auto taken = co_await registry_->name_turns().take(*name);
    turn.emplace(std::move(taken));
  }
  const auto actor_id = next_actor_id();
  auto mailbox = actor::Mailbox::with_capacity(options.mailbox_capacity.value_or(default_mailbox_capacity_));
  if (!mailbox) co_return std::move(mailbox).error();
  auto [sender, receiver] = std::move(mailbox).value();

  auto shared = std::make_shared<ActorShared>();
  std::shared_ptr<ActorStats> stats(shared, &shared->stats);
  auto token = cancel_token_.child(std::shared_ptr<runtime::detail::ChildLatch>(shared, &shared->token));
  actor::ActorContext ctx(actor_id, self, token, sender, name);

  // Beside the spawner: an actor that spawns actors talks to them without a
  // hop between threads, and a spawn wakes no other thread. Spawns that come
  // from outside (each on a task of its own) spread over the contexts.
  const auto context_index = runtime::Runtime::get().local_or_next_index();
  auto join_handle = start_actor_task(
      context_index, ActorRun::make(std::move(source), std::move(ctx), std::move(receiver), stats, options),
      std::shared_ptr<runtime::detail::Latch>(shared, &shared->ended));

  std::shared_ptr<const Metadata> metadata;
  if (!options.metadata.empty()) metadata = std::make_shared<const Metadata>(options.metadata);
  std::shared_ptr<const actor::ActorPath> named_path;
  if (path) named_path = std::make_shared<const actor::ActorPath>(*path);
  registry_->register_actor(actor_id, LocalActorHandle{
                                          .actor_id = actor_id,
                                          .sender = sender,
                                          .join_handle = std::move(join_handle),
                                          .cancel_token = token,
                                          .stats = std::move(stats),
                                          .metadata = std::move(metadata),
                                          .named_path = std::move(named_path),
                                          .context_index = context_index,
                                      });

  if (!path) {
    registry_->register_name(actor::to_string(actor_id), actor_id);
    actors_created_.fetch_add(1, std::memory_order_relaxed);
    co_return actor::ActorRef(actor_id, std::move(sender));
  }

  if (!registry_->claim_name(*name, actor_id)) {
    // The name is taken: undo this spawn and leave the existing actor alone.
    auto undone = registry_->remove_handle(actor_id);
    token.cancel();
    co_return RuntimeError::actor_already_exists(*name);
  }
  registry_->register_named_path(*name, *name);
  actors_created_.fetch_add(1, std::memory_order_relaxed);

  {
    // Held across the announcement so that it cannot interleave with a
    // writer of the slot. The announcement reports no outcome.
    auto slot = co_await cluster_->read();
    if (const auto& backend = *slot) {
      if (options.metadata.empty()) {
        co_await backend->register_named_actor(*path);
      } else {
        co_await backend->register_named_actor_full(*path, actor_id, std::move(options.metadata));
      }
    }
  }
  co_return actor::ActorRef(actor_id, std::move(sender));
}

}  // namespace korvane::system
