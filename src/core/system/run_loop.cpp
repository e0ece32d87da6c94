#include "core/system/run_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.hpp"
#include "core/random.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::system {
namespace {

using actor::StopReason;

constexpr std::string_view kTarget = "korvane_actor::system::runtime";
constexpr std::string_view kSpawnTarget = "korvane_actor::system::spawn";
// Envelopes an actor may handle in a row before it lets the other tasks of
// its thread run: a mailbox that is never empty never suspends the task.
constexpr unsigned kBudget = 128;

// Even odds, drawn 64 at a time from the thread's generator.
bool coin_flip() {
  thread_local std::uint64_t bits = 0;
  thread_local unsigned left = 0;
  if (left == 0) {
    bits = random_u64();
    left = 64;
  }
  --left;
  const bool heads = (bits & 1) != 0;
  bits >>= 1;
  return heads;
}

std::string id_text(const ActorRun& run) { return actor::to_string(run.ctx.actor_id()); }

runtime::Task<void> yield_thread() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The next instance; null when there is none, with the reason set.
ActorPtr obtain_instance(ActorRun& run, StopReason& reason) {
  auto made = [&]() -> Result<ActorPtr> {
    // A ready instance serves the first start only.
    if (run.ready) return std::move(run.ready);
    if (run.supervision && run.supervision->factory) return run.supervision->factory();
    return RuntimeError::spawn_failed("Actor cannot be restarted (spawned as instance)");
  }();
  if (made) return std::move(made).value();
  const auto error = made.error().display();
  KLOG_ERROR(kTarget, "Failed to create actor instance", {"actor_id", id_text(run)}, {"error", error});
  reason = StopReason::failed("Factory error: " + error);
  return nullptr;
}

// True when the instance started; otherwise the run has ended, with the
// reason set.
runtime::Task<bool> start_instance(actor::Actor& instance, ActorRun& run, StopReason& reason) {
  auto started = co_await instance.on_start(run.ctx);
  if (started) co_return true;
  const auto error = started.error().display();
  KLOG_ERROR(kTarget, "Actor start error", {"actor_id", id_text(run)}, {"error", error});
  run.stats->stop_count.fetch_add(1, std::memory_order_relaxed);
  reason = StopReason::failed(error);
  co_return false;
}

runtime::Task<void> handle_envelope(actor::Actor& instance, ActorRun& run, actor::Envelope envelope) {
  run.stats->message_count.fetch_add(1, std::memory_order_relaxed);
  auto answer = co_await instance.receive(std::move(envelope.message), run.ctx);
  if (!answer) {
    KLOG_WARN(kTarget, "Receive returned error (returned to caller)", {"actor_id", id_text(run)},
              {"error", answer.error().display()});
  }
  std::move(envelope.responder).send(std::move(answer));
}

// A failed on_stop turns a Normal end into Failed.
runtime::Task<void> stop_instance(actor::Actor& instance, ActorRun& run, StopReason& reason) {
  run.stats->stop_count.fetch_add(1, std::memory_order_relaxed);
  auto stopped = co_await instance.on_stop(run.ctx);
  if (stopped) co_return;
  const auto error = stopped.error().display();
  KLOG_WARN(kTarget, "Actor stop error", {"actor_id", id_text(run)}, {"error", error});
  if (reason.kind() == StopReason::Kind::Normal) reason = StopReason::failed(error);
}

}  // namespace

std::optional<Duration> restart_delay(Supervision& settings, const StopReason& reason, const std::string& actor_id) {
  if (!restart_eligible(settings.policy, reason)) return std::nullopt;
  if (!settings.limiter) settings.limiter.emplace(settings.max_restarts, settings.window);
  if (!settings.limiter->record(RestartLimiter::Clock::now())) {
    if (settings.window) {
      KLOG_ERROR(kTarget,
                 fmt::format("Max restarts ({}) exceeded within window {}", settings.max_restarts,
                             format_duration(*settings.window)),
                 {"actor_id", actor_id});
    } else {
      KLOG_ERROR(kTarget, fmt::format("Max restarts ({}) exceeded", settings.max_restarts), {"actor_id", actor_id});
    }
    return std::nullopt;
  }
  const auto restarts = settings.limiter->restarts();
  KLOG_INFO(kTarget, "Restarting actor...", {"actor_id", actor_id}, {"reason", reason}, {"restarts", restarts});
  return settings.backoff.duration(restarts - 1);
}

namespace {

enum class Turn { Wait, Handle, Closed, Cancelled };

// One look at the mailbox. An envelope goes straight into the frame of the
// task that handles it (returned in `handling`), so the run loop's own frame,
// which every idle actor keeps, needs no room for one.
Turn take_turn(actor::Actor& instance, ActorRun& run, runtime::Task<void>& handling) {
  auto next = run.mailbox.try_recv(run.ctx.cancel_token());
  if (!next) return Turn::Wait;
  if (next->index() == 1) return Turn::Closed;
  if (next->index() == 2) return Turn::Cancelled;
  handling = handle_envelope(instance, run, std::move(std::get<0>(*next)));
  return Turn::Handle;
}

void log_stopped(const ActorRun& run, const StopReason& reason) {
  KLOG_DEBUG(kSpawnTarget, "Actor stopped", {"actor_id", id_text(run)}, {"reason", reason});
}

// Stops the instance whose run has ended (when given), then obtains and starts
// instances, deciding a restart before each one but the very first, until one
// has started. Null once no instance is due, with the reason set.
runtime::Task<ActorPtr> next_instance(ActorPtr ended, ActorRun& run, StopReason& reason) {
  bool restart = false;
  if (ended) {
    co_await stop_instance(*ended, run, reason);
    ended.reset();
    restart = true;
  }
  for (;;) {
    if (restart) {
      std::optional<Duration> delay;
      if (run.supervision) delay = restart_delay(*run.supervision, reason, id_text(run));
      if (!delay) co_return nullptr;
      // The delay is slept out even when the actor is cancelled meanwhile.
      if (*delay > Duration::zero()) co_await runtime::sleep_for(*delay);
    }
    restart = true;
    ActorPtr instance = obtain_instance(run, reason);
    if (!instance) co_return nullptr;
    if (co_await start_instance(*instance, run, reason)) co_return instance;
  }
}

}  // namespace

ActorRun ActorRun::make(ActorSource source, actor::ActorContext ctx, actor::MailboxReceiver mailbox,
                        std::shared_ptr<ActorStats> stats, const SpawnOptions& options) {
  ActorRun run{.ready = nullptr,
               .supervision = nullptr,
               .ctx = std::move(ctx),
               .mailbox = std::move(mailbox),
               .stats = std::move(stats)};
  ActorFactory factory;
  if (auto* given = std::get_if<ActorFactory>(&source)) {
    factory = std::move(*given);
  } else {
    run.ready = std::move(std::get<ActorPtr>(source));
  }
  if (factory || options.restart_policy != RestartPolicy::Never) {
    run.supervision = std::make_unique<Supervision>(Supervision{.factory = std::move(factory),
                                                                .policy = options.restart_policy,
                                                                .max_restarts = options.max_restarts,
                                                                .window = options.restart_window,
                                                                .backoff = options.backoff,
                                                                .limiter = std::nullopt});
  }
  return run;
}

bool restart_eligible(RestartPolicy policy, const StopReason& reason) {
  switch (policy) {
    case RestartPolicy::Always:
      return reason.kind() == StopReason::Kind::Normal || reason.kind() == StopReason::Kind::Failed;
    case RestartPolicy::OnFailure: return reason.kind() == StopReason::Kind::Failed;
    case RestartPolicy::Never: return false;
  }
  return false;
}

runtime::Task<void> run_supervision_loop(ActorRun run) {
  StopReason reason = StopReason::normal();
  ActorPtr instance;
  for (;;) {
    instance = co_await next_instance(std::move(instance), run, reason);
    if (!instance) break;
    unsigned turns = 0;
    for (;;) {
      // The receive prefers a queued envelope to the cancellation; looking
      // at the token first half of the time makes the choice fair when both
      // are ready. An envelope the receive has taken is always handled.
      if (coin_flip() && run.ctx.cancel_token().is_cancelled()) {
        reason = StopReason::system_shutdown();
        break;
      }
      if (++turns > kBudget) {
        turns = 0;
        co_await yield_thread();
      }
      runtime::Task<void> handling;
      const auto turn = take_turn(*instance, run, handling);
      if (turn == Turn::Wait) {
        co_await run.mailbox.wait(run.ctx.cancel_token());
        continue;
      }
      if (turn == Turn::Cancelled) {
        reason = StopReason::system_shutdown();
        break;
      }
      if (turn == Turn::Closed) {
        // No sender left. The context's own sender keeps the mailbox open
        // while the task runs, so this is the exception.
        reason = StopReason::normal();
        break;
      }
      co_await std::move(handling);
    }
  }
  log_stopped(run, reason);
}

}  // namespace korvane::system
