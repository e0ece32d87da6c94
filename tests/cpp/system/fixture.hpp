// A node in memory, a scriptable test actor and helpers shared by the actor
// system's tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime/latch.hpp"
#include "core/runtime/runtime.hpp"
#include "core/system/actor_system.hpp"
#include "support/async.hpp"

namespace korvane::test {

using actor::ActorContext;
using actor::ActorRef;
using actor::Message;
using actor::StopReason;
using runtime::Task;
using system::ActorSystem;

inline Message text(std::string_view type, std::string_view body = {}) {
  return Message::single(type, to_bytes(body));
}

// What the test actors of one spawn saw, shared across their restarts.
struct Probe {
  std::atomic<int> created{0};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> received{0};
  // on_start fails while starts (counted before the check) is at most this.
  std::atomic<int> failing_starts{0};
  std::atomic<bool> fail_stop{false};
  // A receive of "hold" waits until the test sets it (20 s at most).
  std::shared_ptr<runtime::detail::Latch> release = std::make_shared<runtime::detail::Latch>();

  std::mutex mu;
  std::vector<Message::Single> messages;
  std::vector<std::chrono::steady_clock::time_point> created_at;

  std::vector<Message::Single> taken() {
    std::lock_guard lock(mu);
    return messages;
  }
};

// Answers "echo" with the message, "fail" with an error, "name" with its
// context's name ("-" for none), "hold" with "done" once the probe's release
// is set; records every message (notices included).
class TestActor final : public actor::Actor {
 public:
  explicit TestActor(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {}

  Task<Result<void>> on_start(ActorContext&) override {
    const int n = ++probe_->starts;
    if (n <= probe_->failing_starts.load()) co_return RuntimeError::other("start failed");
    co_return Result<void>();
  }

  Task<Result<Message>> receive(Message message, ActorContext& ctx) override {
    const auto type = message.msg_type();
    if (const auto* single = message.as_single()) {
      std::lock_guard lock(probe_->mu);
      probe_->messages.push_back(*single);
    }
    // Counted once recorded: a test that waits for the count reads the record.
    ++probe_->received;
    if (type == "fail") co_return RuntimeError::other("receive failed");
    if (type == "name") co_return text("name", ctx.name().value_or("-"));
    if (type == "hold") {
      (void)co_await runtime::detail::Latch::wait_for(probe_->release, std::chrono::seconds(20));
      co_return text("done");
    }
    co_return std::move(message);
  }

  Task<Result<void>> on_stop(ActorContext&) override {
    ++probe_->stops;
    if (probe_->fail_stop.load()) co_return RuntimeError::other("stop failed");
    co_return Result<void>();
  }

 private:
  std::shared_ptr<Probe> probe_;
};

inline system::ActorFactory factory_of(std::shared_ptr<Probe> probe) {
  return [probe]() -> Result<system::ActorPtr> {
    ++probe->created;
    {
      std::lock_guard lock(probe->mu);
      probe->created_at.push_back(std::chrono::steady_clock::now());
    }
    return system::ActorPtr(std::make_unique<TestActor>(probe));
  };
}

inline system::ActorPtr instance_of(std::shared_ptr<Probe> probe) { return std::make_unique<TestActor>(probe); }

inline actor::ActorPath path_of(std::string_view text) { return actor::ActorPath::parse(text).value(); }

class SystemTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Every actor task ends before the test does.
    system->cancel_token().cancel();
    std::vector<runtime::TaskHandle> tasks;
    system->registry()->local_actors().for_each(
        [&](const actor::ActorId&, const system::LocalActorHandle& h) { tasks.push_back(h.join_handle); });
    for (auto& task : tasks) EXPECT_TRUE(run(task.join_for(std::chrono::seconds(10))));
    system->registry()->local_actors().clear();
  }

  Result<ActorRef> spawn(system::ActorSource source, std::optional<actor::ActorPath> path = std::nullopt,
                         SpawnOptions options = {}) {
    return run(system->spawn_internal(std::move(source), std::move(path), std::move(options)));
  }

  // Cancels one actor's task and waits for its end, as a stop would.
  void end_task(actor::ActorId id) {
    runtime::TaskHandle task;
    {
      auto handle = system->registry()->get_handle(id);
      ASSERT_TRUE(handle);
      handle->cancel_token.cancel();
      task = handle->join_handle;
    }
    ASSERT_TRUE(run(task.join_for(std::chrono::seconds(10))));
  }

  runtime::TaskHandle task_of(actor::ActorId id) {
    auto handle = system->registry()->get_handle(id);
    return handle ? handle->join_handle : runtime::TaskHandle();
  }

  Result<Message> ask(const ActorRef& ref, Message message) { return run(ref.send(std::move(message))); }

  std::shared_ptr<ActorSystem> system = ActorSystem::local();
};

}  // namespace korvane::test
