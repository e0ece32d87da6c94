// A head-node cluster in one process: workers reach the head's API through a
// client double that hands their calls straight to the head's request routing,
// answering as the HTTP/2 client would. Calls can be made to fail or held.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/cluster/backends/head.hpp"
#include "core/runtime/runtime.hpp"

namespace korvane::test {

using cluster::backends::HeadClient;
using cluster::backends::HeadNodeBackend;
using namespace std::chrono_literals;

// Parses a socket address from text. The text must parse, because the optional result is
// dereferenced without a check.
inline SocketAddr sock(const char* text) { return *parse_socket_addr(text); }

// Stands in for the head client inside one process. Both tell and ask go through call(). call()
// may first park on a latch set up by hold(). It then fails with an error from fail() or for any
// address other than head_addr_. Otherwise it runs handle_head_api on the head slot and turns the
// outcome into an HTTP-like status. Each call that finishes is appended to calls_ in the order it
// finished.
class LoopbackHeadClient final : public HeadClient {
 public:
  // One finished call. ok is false for an injected error, for a refused address and for any
  // non-200 answer.
  struct Call {
    std::string path;
    std::string message_type;
    bool ok;
  };

  // head_addr_ is the only address that reaches the head. Any other address fails as a refused
  // connection.
  LoopbackHeadClient(SocketAddr head_addr, std::shared_ptr<cluster::ClusterSlot> head)
      : head_addr_(head_addr), head_(std::move(head)) {}

  // Every later call to `path` ("" for any path) fails with the error before
  // it reaches the head; no error lets them through again.
  void fail(std::string path, std::optional<KorvaneError> error) {
    std::lock_guard lock(mu_);
    // A path keeps one error, and a later fail() for it replaces the earlier one. The "" entry is
    // used only for a path that has no entry of its own.
    if (error) {
      failures_.insert_or_assign(std::move(path), std::move(*error));
    } else {
      // Erasing a path that has no entry changes nothing.
      failures_.erase(path);
    }
  }
  // The next call to `path` waits, once it has arrived, until release().
  void hold(std::string path) {
    // Only one path is held at a time. Each hold makes fresh latches, so wait_arrived() and
    // release() refer to this hold alone. hold() must come before the call it is meant to catch.
    std::lock_guard lock(mu_);
    held_path_ = std::move(path);
    arrived_ = std::make_shared<runtime::detail::Latch>();
    gate_ = std::make_shared<runtime::detail::Latch>();
  }
  // Blocks the test's thread for up to 10 s and returns false if the held call has not arrived by
  // then. Valid only after hold(), since arrived_ is null before it.
  bool wait_arrived() { return wait_set(arrived()); }
  void release() { gate()->set(); }

  // Returns a copy taken under the lock, so a test can inspect it while calls keep being recorded.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Counts exact path matches over one snapshot, failed calls included.
  std::size_t count(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += call.path == path ? 1 : 0;
    return n;
  }

  // Succeeds only on status 200. A failure from call() is passed on unchanged. A non-200 answer
  // becomes an invalid-response error naming the status line, the address and the head's text.
  runtime::Task<Result<void>> tell(SocketAddr addr, std::string path, std::string message_type,
                                   Bytes body) override {
    auto answer = co_await call(addr, path, message_type, std::move(body));
    if (!answer) co_return std::move(answer).error();
    if (answer->status != 200) {
      co_return RuntimeError::invalid_response(
          fmt::format("tell status {} to {}: {}", answer->status_line, to_string(addr), answer->text));
    }
    co_return Result<void>();
  }

  // Same checks as tell(), but yields the head's body, and its error text leaves out the address.
  runtime::Task<Result<Bytes>> ask(SocketAddr addr, std::string path, std::string message_type,
                                   Bytes body) override {
    auto answer = co_await call(addr, path, message_type, std::move(body));
    if (!answer) co_return std::move(answer).error();
    if (answer->status != 200) {
      co_return RuntimeError::invalid_response(fmt::format("status {}: {}", answer->status_line, answer->text));
    }
    co_return std::move(answer->body);
  }

 private:
  // status defaults to 200, so a successful answer needs only its body set.
  struct Answer {
    int status = 200;
    std::string status_line;
    std::string text;
    Bytes body;
  };

  // Polls every 1 ms from an ordinary thread rather than awaiting, and gives up after 10 s.
  static bool wait_set(const std::shared_ptr<runtime::detail::Latch>& latch) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!latch->is_set()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  // The shared_ptr is copied under the lock, so the latch stays alive even if hold() replaces
  // arrived_ meanwhile.
  std::shared_ptr<runtime::detail::Latch> arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  std::shared_ptr<runtime::detail::Latch> gate() {
    std::lock_guard lock(mu_);
    return gate_;
  }

  runtime::Task<Result<Answer>> call(SocketAddr addr, const std::string& path, const std::string& message_type,
                                     Bytes body) {
    // Stays null unless this call is the one being held.
    std::shared_ptr<runtime::detail::Latch> gate;
    {
      std::lock_guard lock(mu_);
      // Only the first call to the held path is caught. Resetting held_path_ lets later calls pass
      // straight through. arrived_ is set before waiting, so wait_arrived() returns while this
      // call is still parked.
      if (held_path_ && *held_path_ == path) {
        held_path_.reset();
        arrived_->set();
        gate = gate_;
      }
    }
    // Waits outside the lock, so release(), fail() and other calls can take mu_ in the meantime.
    if (gate) co_await runtime::detail::Latch::wait(gate);
    std::optional<KorvaneError> failure;
    {
      std::lock_guard lock(mu_);
      if (auto it = failures_.find(path); it != failures_.end()) failure = it->second;
      if (auto it = failures_.find(""); !failure && it != failures_.end()) failure = it->second;
    }
    // The refused-connection error applies only when no injected failure was found.
    if (!failure && addr != head_addr_) {
      failure = RuntimeError::connection_failed(to_string(addr), "Connection refused (os error 111)");
    }
    if (failure) {
      note(path, message_type, false);
      co_return *failure;
    }
    // An error from the handler becomes 500. An empty result, meaning no handler for the path,
    // becomes 501. Otherwise the handler's bytes are the 200 body.
    auto handled = co_await cluster::backends::handle_head_api(*head_, path, "POST", std::move(body));
    Answer answer;
    if (!handled) {
      answer = Answer{500, "500 Internal Server Error", handled.error().display(), {}};
    } else if (!*handled) {
      answer = Answer{501, "501 Not Implemented", "Head node API not supported by this handler", {}};
    } else {
      answer.body = std::move(**handled);
    }
    // Recorded only after the head has answered, with ok true exactly for status 200.
    note(path, message_type, answer.status == 200);
    co_return answer;
  }

  void note(const std::string& path, const std::string& message_type, bool ok) {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{path, message_type, ok});
  }

  const SocketAddr head_addr_;
  const std::shared_ptr<cluster::ClusterSlot> head_;
  mutable std::mutex mu_;
  // Keyed by path. The key "" applies to every path that has no entry of its own.
  std::map<std::string, KorvaneError> failures_;
  // Empty when no call is waiting to be held.
  std::optional<std::string> held_path_;
  // Both latches are null until the first hold().
  std::shared_ptr<runtime::detail::Latch> arrived_;
  std::shared_ptr<runtime::detail::Latch> gate_;
  std::vector<Call> calls_;
};

// A token's cancellation, waited for from a test's thread.
inline bool cancelled_within(const runtime::CancellationToken& token, std::chrono::milliseconds limit = 10s) {
  // Returns true at once for a token that is already cancelled. Otherwise it polls every 1 ms and
  // returns false once the limit has passed.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!token.is_cancelled()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace korvane::test
