// An in-memory naming backend and fake remote transports for the actor
// system's tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/actor/remote_transport_factory.hpp"
#include "core/cluster/naming.hpp"
#include "core/runtime/latch.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::test {

using actor::ActorId;
using actor::ActorPath;
using actor::NodeId;
using cluster::MemberInfo;
using cluster::MemberStatus;

inline MemberInfo member_at(NodeId node, const char* addr, MemberStatus status = MemberStatus::Alive) {
  const auto a = *parse_socket_addr(addr);
  return MemberInfo{node, a, a, status, 0, std::nullopt};
}

// Members and named-path instances set up by the test; announcements of this
// node land in the same tables. Every call is recorded as a line of text.
class NamingDouble final : public cluster::NamingBackend {
 public:
  // local_ is reported by local_node, is the node that announcements append to instances_, and is
  // the node that alive_members leaves out.
  NamingDouble(NodeId local, SocketAddr addr) : local_(local), addr_(addr) {}

  void add_member(MemberInfo member) {
    std::lock_guard lock(mu_);
    // Members are appended in call order and duplicates are kept; find_member returns the first
    // entry with a matching node.
    members_.push_back(std::move(member));
  }
  // The path's instance nodes, in the order given.
  void set_instances(const std::string& path, std::vector<NodeId> nodes) {
    std::lock_guard lock(mu_);
    // Replaces any earlier list for the path, including nodes appended by register_named_actor.
    instances_[path] = std::move(nodes);
  }
  void record_actor(ActorId id, NodeId node) {
    std::lock_guard lock(mu_);
    // lookup_actor scans these pairs in insertion order, and the first pair with the id wins.
    actors_.emplace_back(id, node);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    // Hands back a copy taken under the lock, so a test can read it while coroutines keep noting
    // calls.
    return calls_;
  }

  runtime::Task<Result<void>> join(std::vector<SocketAddr>) override {
    // Always succeeds; the seed addresses are ignored.
    note("join");
    co_return Result<void>();
  }
  // Every later leave fails with the error.
  void fail_leave(KorvaneError error) {
    std::lock_guard lock(mu_);
    leave_error_ = std::move(error);
  }
  runtime::Task<Result<void>> leave() override {
    // The call is noted before the error is checked, so a failing leave still shows in calls().
    note("leave");
    std::optional<KorvaneError> error;
    {
      std::lock_guard lock(mu_);
      // The error is copied out under the lock so the lock is not held at co_return.
      error = leave_error_;
    }
    if (error) co_return *error;
    co_return Result<void>();
  }
  // Not noted in calls(), unlike most overrides.
  runtime::Task<std::vector<MemberInfo>> all_members() override {
    std::lock_guard lock(mu_);
    co_return members_;
  }
  runtime::Task<std::vector<MemberInfo>> alive_members() override {
    std::vector<MemberInfo> alive;
    std::lock_guard lock(mu_);
    for (const auto& m : members_) {
      // Example: with this node, A and B Alive and S Suspect, only A and B are returned.
      if (m.node_id != local_ && m.status == MemberStatus::Alive) alive.push_back(m);
    }
    co_return alive;
  }
  runtime::Task<std::optional<MemberInfo>> get_member(NodeId node) override {
    // Returns the first member with that node, or nullopt.
    note("get_member " + actor::to_string(node));
    std::lock_guard lock(mu_);
    co_return find_member(node);
  }
  runtime::Task<void> register_named_actor(ActorPath path) override {
    note("register_named_actor " + path.as_str());
    std::lock_guard lock(mu_);
    // Each announcement appends this node again, so announcing a path twice lists this node twice.
    instances_[path.as_str()].push_back(local_);
    co_return;
  }
  runtime::Task<void> register_named_actor_full(ActorPath path, ActorId, cluster::Metadata metadata) override {
    std::string line = "register_named_actor_full " + path.as_str();
    // Each metadata pair adds " key=value" in the container's iteration order, e.g.
    // {"role","worker"} gives "register_named_actor_full services/detailed role=worker"; the actor
    // id is ignored.
    for (const auto& [k, v] : metadata) line += " " + k + "=" + v;
    note(line);
    std::lock_guard lock(mu_);
    instances_[path.as_str()].push_back(local_);
    co_return;
  }
  // The actor named, if any, ends the line.
  runtime::Task<void> unregister_named_actor(ActorPath path, std::optional<ActorId> actor = std::nullopt) override {
    // Only recorded: instances_ is left as it was, so the path still lists this node.
    note("unregister_named_actor " + path.as_str() + of(actor));
    co_return;
  }
  runtime::Task<void> broadcast_named_actor_failed(ActorPath path, actor::StopReason reason,
                                                   std::optional<ActorId> actor = std::nullopt) override {
    note("broadcast_named_actor_failed " + path.as_str() + " " + reason.display() + of(actor));
    std::shared_ptr<runtime::detail::Latch> hold;
    {
      std::lock_guard lock(mu_);
      // The latch is copied under the lock and waited on outside it, so other calls on the double,
      // note included, are not blocked while a report waits.
      hold = failures_held_;
    }
    // The wait's result is discarded, so a timed-out wait goes on just as a set latch does.
    if (hold) (void)co_await runtime::detail::Latch::wait_for(hold, std::chrono::seconds(20));
    if (failure_delay_ > std::chrono::microseconds::zero()) co_await runtime::sleep_for(failure_delay_);
  }
  // Failure reports wait, once noted, until the latch is set (20 s at most).
  void hold_failures(std::shared_ptr<runtime::detail::Latch> latch) {
    std::lock_guard lock(mu_);
    failures_held_ = std::move(latch);
  }
  // Failure reports take that long once noted, as one sent to peers does.
  // Set before the reports begin.
  void delay_failures(std::chrono::microseconds delay) { failure_delay_ = delay; }
  runtime::Task<std::optional<cluster::NamedActorInfo>> lookup_named_actor(ActorPath) override {
    // lookup_named_actor and select_named_actor_instance always report nothing.
    co_return std::nullopt;
  }
  runtime::Task<std::optional<MemberInfo>> select_named_actor_instance(ActorPath) override { co_return std::nullopt; }
  runtime::Task<std::vector<MemberInfo>> get_named_actor_instances(ActorPath path) override {
    // Maps the path's nodes to members in list order and skips nodes with no member entry. Status
    // is not filtered, so "services/mixed" = {S, A} yields S, then A.
    std::vector<MemberInfo> found;
    std::lock_guard lock(mu_);
    if (auto it = instances_.find(path.as_str()); it != instances_.end()) {
      for (const auto node : it->second) {
        if (auto m = find_member(node)) found.push_back(*m);
      }
    }
    co_return found;
  }
  runtime::Task<std::vector<cluster::DetailedInstance>> get_named_actor_instances_detailed(ActorPath) override {
    co_return std::vector<cluster::DetailedInstance>{};
  }
  // What all_named_actors returns.
  void set_named_records(std::vector<cluster::NamedActorInfo> records) {
    std::lock_guard lock(mu_);
    records_ = std::move(records);
  }
  // Returns a copy of whatever set_named_records stored last; empty until then.
  runtime::Task<std::vector<cluster::NamedActorInfo>> all_named_actors() override {
    std::lock_guard lock(mu_);
    co_return records_;
  }
  runtime::Task<void> register_actor(ActorId id) override {
    note("register_actor " + actor::to_string(id));
    co_return;
  }
  runtime::Task<void> unregister_actor(ActorId id) override {
    note("unregister_actor " + actor::to_string(id));
    co_return;
  }
  runtime::Task<std::optional<MemberInfo>> lookup_actor(ActorId id) override {
    // Noted even when nothing is found. Returns nullopt when the id was never recorded or when its
    // node has no member entry.
    note("lookup_actor " + actor::to_string(id));
    std::lock_guard lock(mu_);
    for (const auto& [actor_id, node] : actors_) {
      if (actor_id == id) co_return find_member(node);
    }
    co_return std::nullopt;
  }
  // Only noted; the token is ignored.
  void start(runtime::CancellationToken) override { note("start"); }
  const NodeId& local_node() const override { return local_; }
  SocketAddr local_addr() const override { return addr_; }
  std::any as_any() override { return this; }

 private:
  static std::string of(const std::optional<ActorId>& actor) {
    // Example: nullopt gives "", and an id gives a space plus its text, so a line never ends in a
    // stray space.
    return actor ? " " + actor::to_string(*actor) : std::string();
  }
  // Takes mu_ itself, so callers must not already hold it; this is why the overrides note before
  // they lock.
  void note(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  // Under the lock.
  std::optional<MemberInfo> find_member(NodeId node) const {
    for (const auto& m : members_) {
      if (m.node_id == node) return m;
    }
    return std::nullopt;
  }

  const NodeId local_;
  const SocketAddr addr_;
  // mutable so the const calls() can lock it.
  mutable std::mutex mu_;
  std::vector<MemberInfo> members_;
  // Maps path text to node ids, in set or announcement order, with duplicates allowed.
  std::map<std::string, std::vector<NodeId>> instances_;
  std::vector<cluster::NamedActorInfo> records_;
  std::vector<std::pair<ActorId, NodeId>> actors_;
  std::vector<std::string> calls_;
  std::optional<KorvaneError> leave_error_;
  std::shared_ptr<runtime::detail::Latch> failures_held_;
  // Zero means failure reports add no delay.
  std::chrono::microseconds failure_delay_{0};
};

// A remote transport that answers every ask with its own target, "/named/..."
// or "/actors/...", as message type "remote".
class EchoTargetTransport final : public actor::RemoteTransport {
 public:
  // target_ is the text returned by both request and send_message.
  explicit EchoTargetTransport(std::string target) : target_(std::move(target)) {}
  const std::string& target() const { return target_; }

  // Whatever the actor, type or payload, the answer is the target as bytes; send and send_oneway
  // succeed and do nothing.
  runtime::Task<Result<Bytes>> request(ActorId, std::string, Bytes) override { co_return to_bytes(target_); }
  runtime::Task<Result<void>> send(ActorId, std::string, Bytes) override { co_return Result<void>(); }
  runtime::Task<Result<actor::Message>> send_message(ActorId, actor::Message) override {
    // Tests read this payload back, e.g. "/named/services/pair", to see which path or id a
    // reference was built for.
    co_return actor::Message::single("remote", to_bytes(target_));
  }
  runtime::Task<Result<void>> send_oneway(ActorId, actor::Message) override { co_return Result<void>(); }

 private:
  std::string target_;
};

// Every call builds a new echo transport. The address is ignored, so its answer shows the path or
// id and never the node.
class FakeTransports final : public actor::RemoteTransportFactory {
 public:
  std::shared_ptr<actor::RemoteTransport> new_named(const SocketAddr&, const ActorPath& path) override {
    return std::make_shared<EchoTargetTransport>("/named/" + path.as_str());
  }
  std::shared_ptr<actor::RemoteTransport> new_by_id(const SocketAddr&, ActorId id) override {
    return std::make_shared<EchoTargetTransport>("/actors/" + actor::to_string(id));
  }
};

}  // namespace korvane::test
