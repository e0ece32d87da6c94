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

runtime::Task<void> yield_thread() {
  auto executor = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(executor, boost::asio::use_awaitable);
}

// The next instance, or the failure to make one.
Result<ActorPtr> obtain(ActorSource& source) {
  if (auto* factory = std::get_if<ActorFactory>(&source)) return (*factory)();
  auto& ready = std::get<ActorPtr>(source);
  if (!ready) return RuntimeError::spawn_failed("Actor cannot be restarted (spawned as instance)");
  return std::move(ready);
}

}  // namespace

bool restart_eligible(RestartPolicy policy, const StopReason& reason) {
  switch (policy) {
    case RestartPolicy::Always:
      return reason.kind() == StopReason::Kind::Normal || reason.kind() == StopReason::Kind::Failed;
    case RestartPolicy::OnFailure: return reason.kind() == StopReason::Kind::Failed;
    case RestartPolicy::Never: return false;
  }
  return false;
}

runtime::Task<StopReason> run_actor_instance(actor::Actor& instance, actor::ActorContext& ctx,
                                             const actor::MailboxReceiver& mailbox, ActorStats& stats,
                                             const runtime::CancellationToken& token) {
  auto started = co_await instance.on_start(ctx);
  if (!started) {
    const auto error = started.error().display();
    KLOG_ERROR(kTarget, "Actor start error", {"actor_id", actor::to_string(ctx.actor_id())}, {"error", error});
    stats.stop_count.fetch_add(1, std::memory_order_relaxed);
    co_return StopReason::failed(error);
  }

  StopReason reason = StopReason::normal();
  unsigned handled_in_a_row = 0;
  for (;;) {
    // The receive prefers a queued envelope to the cancellation; looking at
    // the token first half of the time makes the choice fair when both are
    // ready. An envelope the receive has taken is always handled.
    if (coin_flip() && token.is_cancelled()) {
      reason = StopReason::system_shutdown();
      break;
    }
    if (++handled_in_a_row > kBudget) {
      handled_in_a_row = 0;
      co_await yield_thread();
    }
    auto received = co_await mailbox.recv(token);
    if (received.index() == 2) {
      reason = StopReason::system_shutdown();
      break;
    }
    if (received.index() == 1) {
      reason = StopReason::normal();
      break;
    }
    auto& envelope = std::get<0>(received);
    stats.message_count.fetch_add(1, std::memory_order_relaxed);
    auto answer = co_await instance.receive(std::move(envelope.message), ctx);
    if (!answer) {
      KLOG_WARN(kTarget, "Receive returned error (returned to caller)",
                {"actor_id", actor::to_string(ctx.actor_id())}, {"error", answer.error().display()});
    }
    std::move(envelope.responder).send(std::move(answer));
  }

  stats.stop_count.fetch_add(1, std::memory_order_relaxed);
  auto stopped = co_await instance.on_stop(ctx);
  if (!stopped) {
    const auto error = stopped.error().display();
    KLOG_WARN(kTarget, "Actor stop error", {"actor_id", actor::to_string(ctx.actor_id())}, {"error", error});
    if (reason.kind() == StopReason::Kind::Normal) reason = StopReason::failed(error);
  }
  co_return reason;
}

runtime::Task<StopReason> run_supervision_loop(ActorSource source, actor::ActorContext& ctx,
                                               const actor::MailboxReceiver& mailbox, RestartSettings settings,
                                               ActorStats& stats, const runtime::CancellationToken& token) {
  // Made at the first restart decision: most actors never need one.
  std::optional<RestartLimiter> limiter;
  for (;;) {
    auto made = obtain(source);
    if (!made) {
      const auto error = made.error().display();
      KLOG_ERROR(kTarget, "Failed to create actor instance", {"actor_id", actor::to_string(ctx.actor_id())},
                 {"error", error});
      co_return StopReason::failed("Factory error: " + error);
    }
    auto instance = std::move(made).value();
    auto reason = co_await run_actor_instance(*instance, ctx, mailbox, stats, token);
    instance.reset();

    if (!restart_eligible(settings.policy, reason)) co_return reason;
    if (!limiter) limiter.emplace(settings.max_restarts, settings.window);
    if (!limiter->record(RestartLimiter::Clock::now())) {
      if (settings.window) {
        KLOG_ERROR(kTarget,
                   fmt::format("Max restarts ({}) exceeded within window {}", settings.max_restarts,
                               format_duration(*settings.window)),
                   {"actor_id", actor::to_string(ctx.actor_id())});
      } else {
        KLOG_ERROR(kTarget, fmt::format("Max restarts ({}) exceeded", settings.max_restarts),
                   {"actor_id", actor::to_string(ctx.actor_id())});
      }
      co_return reason;
    }
    const auto restarts = limiter->restarts();
    KLOG_INFO(kTarget, "Restarting actor...", {"actor_id", actor::to_string(ctx.actor_id())}, {"reason", reason},
              {"restarts", restarts});
    // The delay is slept out even when the actor is cancelled meanwhile.
    const auto delay = settings.backoff.duration(restarts - 1);
    if (delay > Duration::zero()) co_await runtime::sleep_for(delay);
  }
}

}  // namespace korvane::system
