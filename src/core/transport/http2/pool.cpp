#include "core/transport/http2/pool.hpp"

#include <algorithm>
#include <iterator>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "core/transport/http2/dial.hpp"
#include "core/transport/http2/retry.hpp"

namespace korvane::transport::http2 {
namespace asio = boost::asio;

ClientSettings client_settings() noexcept { return ClientSettings{}; }

std::shared_ptr<ConnectionPool> ConnectionPool::create(Http2Config config, Clock clock) {
  PoolConfig limits;
  limits.connect_timeout = config.connect_timeout;
  limits.max_connections_per_host = config.max_connections_per_host;
  return create(std::move(config), limits, std::move(clock));
}

std::shared_ptr<ConnectionPool> ConnectionPool::create(Http2Config config, PoolConfig limits, Clock clock) {
  return std::shared_ptr<ConnectionPool>(new ConnectionPool(std::move(config), limits, std::move(clock)));
}

ConnectionPool::ConnectionPool(Http2Config config, PoolConfig limits, Clock clock)
    : config_(limits), http2_config_(std::move(config)), clock_(std::move(clock)) {}

bool ConnectionPool::healthy(const PooledConnection& conn, PooledConnection::TimePoint now) const {
  if (conn.sender->is_closed()) return false;
  if (config_.max_lifetime && now - conn.created_at > *config_.max_lifetime) return false;
  if (config_.idle_timeout && now - conn.last_used() > *config_.idle_timeout) return false;
  if (config_.max_requests_per_connection && conn.request_count() >= *config_.max_requests_per_connection) {
    return false;
  }
  return true;
}

void HostPool::wake_locked(std::size_t n) {
  while (n-- != 0 && !waiting.empty()) {
    auto first = waiting.begin();
    first->second.cancel();
    waiting.erase(first);
    ++woken;
  }
  queued.store(waiting.size() + woken, std::memory_order_release);
}

void HostPool::stream_freed() {
  std::lock_guard lock(wait_mu);
  wake_locked(1);
}

void HostPool::unpooled_closed() {
  std::lock_guard lock(wait_mu);
  if (unpooled != 0) --unpooled;
  wake_locked(1);
}

// What a connection tells its peer's pool: a stream came back, or, for a
// connection outside the list, that it has closed and its place is free.
struct LeaseNotice {
  static constexpr int kUndecided = 0;
  static constexpr int kUnpooled = 1;
  static constexpr int kClosed = 2;
  explicit LeaseNotice(const std::shared_ptr<HostPool>& host) : host(host) {}
  std::weak_ptr<HostPool> host;
  // Set once to kUnpooled (it holds one of the peer's unpooled places) or
  // kClosed, whichever comes first; kClosed after kUnpooled gives the place back.
  std::atomic<int> placement{kUndecided};
};

std::optional<ConnectionGuard> ConnectionPool::lease_existing(const Hosts& hosts, SocketAddr addr, bool own_first) {
  auto it = hosts.find(addr);
  if (it == hosts.end()) return std::nullopt;
  // A request on the connection's own context costs no hand-over between
  // threads, so each context that sends while the connections are busy gets
  // a connection of its own, within the per-peer limit.
  const auto here = runtime::Runtime::current_index();
  const auto t = now();
  using Entry = const std::shared_ptr<PooledConnection>*;
  const auto& connections = it->second->connections;
  // A choice loses its last free stream to another request only in a race;
  // the next round no longer counts that connection as usable.
  for (std::size_t round = 0; round <= connections.size(); ++round) {
    Entry own = nullptr;
    Entry idle = nullptr;
    Entry first = nullptr;
    // Connections that keep their place in the pool, those with no stream
    // free included.
    std::size_t kept = 0;
    for (const auto& conn : connections) {
      if (!healthy(*conn, t)) continue;
      ++kept;
      // A connection whose peer takes no further stream would hold the
      // request until one of its streams ends (replies held unread, say).
      if (conn->sender->is_full()) continue;
      if (here && conn->home == here) {
        own = &conn;
        break;
      }
      if (idle == nullptr && conn->leased() == 0) idle = &conn;
      if (first == nullptr) first = &conn;
    }
    Entry chosen = own != nullptr ? own : idle;
    if (chosen == nullptr) {
      if (own_first && here && kept < config_.max_connections_per_host) return std::nullopt;
      chosen = first;
    }
    if (chosen == nullptr) return std::nullopt;
    if (auto guard = ConnectionGuard::lease(*chosen, t)) return guard;
  }
  return std::nullopt;
}

namespace {

// The attempt under way to a peer, held while it runs. However the attempt
// ends (its caller cancelled in the middle of a connect or handshake
// included), ending it gives its permit back and wakes the requests waiting
// for it; a mark left in the host's record by a cancelled attempt counts as
// no attempt.
class AttemptHold {
 public:
  AttemptHold(runtime::CancellationToken attempt, std::shared_ptr<HostPool> host, bool meant_unpooled)
      : attempt_(std::move(attempt)), host_(std::move(host)), meant_unpooled_(meant_unpooled) {}
  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;
  ~AttemptHold() {
    attempt_.cancel();
    give_permit_back();
    if (settled_) return;
    // Cut short: the place it kept for an unpooled connection goes back, and
    // a waiter looks again (it may start the next attempt).
    std::lock_guard lock(host_->wait_mu);
    if (meant_unpooled_ && host_->unpooled != 0) --host_->unpooled;
    host_->wake_locked(1);
  }
  // The attempt's outcome is about to be told to the waiters; under wait_mu.
  // Its permit goes back first, so that a waiter woken may start the next.
  void settle() noexcept {
    settled_ = true;
    give_permit_back();
  }

 private:
  void give_permit_back() noexcept {
    if (permit_held_) host_->permits->fetch_add(1, std::memory_order_acq_rel);
    permit_held_ = false;
  }

  runtime::CancellationToken attempt_;
  std::shared_ptr<HostPool> host_;
  bool meant_unpooled_;
  bool settled_ = false;
  bool permit_held_ = true;
};

bool attempt_running(const std::optional<runtime::CancellationToken>& connecting) {
  return connecting && !connecting->is_cancelled();
}

bool any_stream_free(const HostPool& host) {
  return std::any_of(host.connections.begin(), host.connections.end(), [](const auto& conn) {
    return !conn->sender->is_closed() && !conn->sender->is_full();
  });
}

// A request's place among the waiters of its peer. Going away while queued
// (its caller cancelled) or woken but not yet looking, it hands its turn on.
struct WaitTicket {
  std::shared_ptr<HostPool> host;
  std::uint64_t id = 0;
  // Queued or woken: between a Wait step and the next look at the pool.
  bool waiting = false;

  WaitTicket() = default;
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  ~WaitTicket() { withdraw(); }

  void withdraw() {
    if (!waiting) return;
    waiting = false;
    std::lock_guard lock(host->wait_mu);
    if (host->waiting.erase(id) == 0) {
      // Woken for a stream or an attempt it will not take: another may.
      if (host->woken != 0) --host->woken;
      host->wake_locked(1);
    } else {
      host->queued.store(host->waiting.size() + host->woken, std::memory_order_release);
    }
  }
};

// A timer that did not run its course was cancelled with its caller: the
// caller unwinds as from any other cancelled wait.
void throw_if_cancelled(const std::tuple<boost::system::error_code>& fired) {
  if (std::get<0>(fired)) throw boost::system::system_error(std::get<0>(fired));
}

// Cancels its token if the coroutine unwinds (its caller cancelled it)
// while still armed.
struct AbandonOnUnwind {
  runtime::CancellationToken token;
  bool armed = true;
  AbandonOnUnwind() = default;
  AbandonOnUnwind(const AbandonOnUnwind&) = delete;
  AbandonOnUnwind& operator=(const AbandonOnUnwind&) = delete;
  ~AbandonOnUnwind() {
    if (armed) token.cancel();
  }
};

}  // namespace

struct ConnectionPool::Step {
  enum class Kind { Leased, Connect, Failed, Wait };
  Kind kind = Kind::Wait;
  std::optional<ConnectionGuard> lease;
  std::optional<RuntimeError> error;
  std::shared_ptr<HostPool> host;
  // The attempt to run (Connect), or the wake to wait for (Wait).
  runtime::CancellationToken token;
  bool meant_unpooled = false;
};

runtime::Task<Result<ConnectionGuard>> ConnectionPool::get_connection(SocketAddr addr,
                                                                      std::optional<Deadline> deadline) {
  // The common case, a pooled connection with a stream free, nobody waiting
  // and the table free, needs no wait.
  if (auto hosts = hosts_.try_read()) {
    auto it = (*hosts)->find(addr);
    if (it != (*hosts)->end() && it->second->queued.load(std::memory_order_acquire) == 0) {
      auto existing = lease_existing(**hosts, addr, true);
      if (existing) co_return std::move(*existing);
    }
  }
  // Then the same under a shared hold of the table: a request that finds a
  // stream must not queue for the exclusive hold, or every later request
  // finds the table held and queues behind it.
  {
    auto hosts = co_await hosts_.read();
    auto it = hosts->find(addr);
    if (it != hosts->end() && it->second->queued.load(std::memory_order_acquire) == 0) {
      auto existing = lease_existing(*hosts, addr, true);
      // While a connection is being made, any stream free serves.
      if (!existing && attempt_running(it->second->connecting)) existing = lease_existing(*hosts, addr, false);
      if (existing) co_return std::move(*existing);
    }
  }
  using namespace asio::experimental::awaitable_operators;
  const std::string addr_text = korvane::to_string(addr);
  WaitTicket ticket;
  for (;;) {
    Step step;
    std::vector<std::shared_ptr<PooledConnection>> dropped;
    {
      auto hosts = co_await hosts_.write();
      ticket.host = (*hosts)[addr];
      if (!ticket.host) ticket.host = (*hosts)[addr] = std::make_shared<HostPool>(config_.max_connections_per_host);
      HostPool& host = *ticket.host;
      // Closed, old and worn connections leave now: they must not count
      // against the peer's limit while a request waits for room.
      prune(addr, host.connections, now(), &dropped);
      std::lock_guard lock(host.wait_mu);
      step = next_step(*hosts, addr, addr_text, ticket.id, ticket.waiting);
    }
    // Dropped connections may be the last hold on a stream: never under wait_mu.
    dropped.clear();
    asio::steady_timer timer(co_await asio::this_coro::executor,
                             deadline ? deadline->at : std::chrono::steady_clock::time_point::max());
    switch (step.kind) {
      case Step::Kind::Leased: co_return std::move(*step.lease);
      case Step::Kind::Failed: co_return std::move(*step.error);
      case Step::Kind::Connect: {
        // The attempt runs on its own: a request whose time runs out first
        // leaves, and the connection still serves those that wait. A caller
        // that gives up (cancels) takes its attempt with it, as if it had
        // run the attempt itself.
        auto [made_tx, made_rx] = runtime::oneshot<Result<ConnectionGuard>>();
        AbandonOnUnwind abandon;
        runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                       [](std::shared_ptr<ConnectionPool> self, SocketAddr addr, Step step,
                          runtime::CancellationToken abandoned,
                          runtime::OneshotSender<Result<ConnectionGuard>> made) -> runtime::Task<void> {
                         auto attempt = self->connect(addr, std::move(step.host), std::move(step.token),
                                                      step.meant_unpooled);
                         auto outcome = co_await (std::move(attempt) || abandoned.cancelled());
                         if (outcome.index() == 0) (void)std::move(made).send(std::move(std::get<0>(outcome)));
                       }(shared_from_this(), addr, std::move(step), abandon.token, std::move(made_tx)));
        auto made = co_await (made_rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (made.index() == 1) throw_if_cancelled(std::get<1>(made));
        abandon.armed = false;
        if (made.index() == 1) co_return RuntimeError::request_timeout(whole_millis(deadline->limit));
        auto& result = std::get<0>(made);
        if (!result) co_return RuntimeError::connection_failed(addr_text, "connection attempt cancelled");
        co_return std::move(*result);
      }
      case Step::Kind::Wait: break;
    }
    auto woke = co_await (step.token.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) {
      throw_if_cancelled(std::get<1>(woke));
      ticket.withdraw();
      co_return RuntimeError::request_timeout(whole_millis(deadline->limit));
    }
  }
}

ConnectionPool::Step ConnectionPool::next_step(Hosts& hosts, SocketAddr addr, const std::string& addr_text,
                                               std::uint64_t& ticket, bool& waiting) {
  HostPool& host = *hosts[addr];
  Step step;
  step.host = hosts[addr];
  // A woken waiter looks now; it no longer holds a turn.
  const bool woken = waiting;
  if (waiting) {
    waiting = false;
    if (host.woken != 0) --host.woken;
  }
  // Requests that came earlier and wait go first.
  const bool may_lease = woken || (host.waiting.empty() && host.woken == 0);
  auto finish = [&](Step::Kind kind) {
    step.kind = kind;
    // Turns pass on while a stream is still free.
    if (woken && !host.waiting.empty() && any_stream_free(host)) host.wake_locked(1);
    host.queued.store(host.waiting.size() + host.woken, std::memory_order_release);
    return std::move(step);
  };
  if (may_lease) {
    step.lease = lease_existing(hosts, addr, true);
    if (step.lease) return finish(Step::Kind::Leased);
  }
  const bool connecting = attempt_running(host.connecting);
  std::optional<RuntimeError> refusal;
  // Attempts too are started by requests in their turn.
  if (!connecting && may_lease) {
    const bool room_pooled = host.connections.size() < config_.max_connections_per_host;
    const bool room_unpooled = host.unpooled < config_.max_connections_per_host;
    if (room_pooled || room_unpooled) {
      if (host.last_failure) {
        const auto failures = std::min<std::uint32_t>(host.consecutive_failures, 6);
        const auto window = std::chrono::milliseconds(100) * (1u << failures);
        if (now() - *host.last_failure < window) {
          refusal = RuntimeError::connection_failed(addr_text, backing_off_reason(addr_text, host.last_failure_reason));
        }
      }
      std::size_t free = 0;
      if (!refusal) {
        free = host.permits->load(std::memory_order_relaxed);
        while (free != 0 && !host.permits->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
        }
      }
      if (free != 0) {
        host.connecting = step.token;
        step.meant_unpooled = !room_pooled;
        if (step.meant_unpooled) ++host.unpooled;
        return finish(Step::Kind::Connect);
      }
    }
  }
  // No attempt of its own: any connection with a stream free serves.
  if (may_lease) {
    step.lease = lease_existing(hosts, addr, false);
    if (step.lease) return finish(Step::Kind::Leased);
  }
  // Nothing under way could free a stream or make a connection.
  if (host.connections.empty() && host.unpooled == 0 && !connecting) {
    step.error = refusal ? std::move(*refusal)
                         : RuntimeError::connection_failed(addr_text,
                                                           fmt::format("Connection pool exhausted for {}", addr_text));
    return finish(Step::Kind::Failed);
  }
  if (ticket == 0) ticket = ++host.next_ticket;
  host.waiting.emplace(ticket, step.token);
  waiting = true;
  return finish(Step::Kind::Wait);
}

runtime::Task<Result<ConnectionGuard>> ConnectionPool::connect(SocketAddr addr, std::shared_ptr<HostPool> host,
                                                               runtime::CancellationToken attempt,
                                                               bool meant_unpooled) {
  const std::string addr_text = korvane::to_string(addr);
  AttemptHold hold(attempt, host, meant_unpooled);
  auto notice = std::make_shared<LeaseNotice>(host);
  auto made = co_await create_connection_inner(addr, notice);
  // An attempt cut short because its caller was cancelled says nothing about
  // the peer: no failure is counted, and the caller is gone.
  const auto& cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return RuntimeError::connection_failed(addr_text, "connection attempt cancelled");
  }
  const bool ok = made.index() == 0;
  std::vector<std::shared_ptr<PooledConnection>> dropped;
  {
    auto hosts = co_await hosts_.write();
    bool pooled = false;
    if (ok) {
      host->consecutive_failures = 0;
      // Worn connections give their places up now rather than at the next
      // cleanup pass: a full list of them would leave every later
      // connection unpooled, one TCP connection per request.
      prune(addr, host->connections, now(), &dropped);
      if (host->connections.size() < config_.max_connections_per_host) {
        host->connections.push_back(std::get<0>(made).connection());
        pooled = true;
      }
    } else {
      host->last_failure = now();
      host->last_failure_reason = std::get<1>(made);
      if (host->consecutive_failures != UINT32_MAX) ++host->consecutive_failures;
    }
    if (host->connecting && host->connecting->latch() == attempt.latch()) host->connecting.reset();
    std::lock_guard lock(host->wait_mu);
    hold.settle();
    if (meant_unpooled && host->unpooled != 0) --host->unpooled;
    int undecided = LeaseNotice::kUndecided;
    if (ok && !pooled && notice->placement.compare_exchange_strong(undecided, LeaseNotice::kUnpooled)) {
      // It serves this lease only, and keeps its place until it closes.
      ++host->unpooled;
    }
    if (!ok) {
      // Every waiter learns of the failure (the back-off then refuses those
      // that have no connection to wait for).
      host->wake_locked(host->waiting.size());
    } else if (pooled) {
      const auto& sender = *std::get<0>(made).connection()->sender;
      const auto taken = sender.streams_taken();
      host->wake_locked(sender.peer_streams() > taken ? sender.peer_streams() - taken : 0);
    } else {
      host->wake_locked(1);
    }
  }
  dropped.clear();
  if (!ok) co_return RuntimeError::connection_failed(addr_text, std::move(std::get<1>(made)));
  co_return ConnectionGuard(std::move(std::get<0>(made)));
}

runtime::Task<std::variant<ConnectionGuard, std::string>> ConnectionPool::create_connection_inner(
    SocketAddr addr, std::shared_ptr<LeaseNotice> notice) {
  using namespace asio::experimental::awaitable_operators;
  const std::string addr_text = korvane::to_string(addr);
  const bool tls = http2_config_.tls.has_value();
  auto dialled = co_await dial(addr, config_.connect_timeout, http2_config_.tls, true);
  if (auto* failure = std::get_if<DialFailure>(&dialled)) {
    switch (failure->step) {
      case DialFailure::Step::ConnectTimeout: co_return fmt::format("Connection timeout to {}", addr_text);
      case DialFailure::Step::Connect: co_return fmt::format("Connection failed to {}: {}", addr_text, failure->text);
      case DialFailure::Step::NoDelay:
      case DialFailure::Step::Tls: co_return std::move(failure->text);
    }
  }
  ClientConnection::DriverLog log{kPoolLogTarget, tls ? "HTTP/2 TLS connection closed" : "HTTP/2 connection closed",
                                  {}};
  // A connection outside the list gives its place back once it has closed.
  auto closed = [notice] {
    if (notice->placement.exchange(LeaseNotice::kClosed) != LeaseNotice::kUnpooled) return;
    if (auto host = notice->host.lock()) host->unpooled_closed();
  };
  auto sender = ClientConnection::start(std::move(std::get<ByteStream>(dialled)), client_settings(),
                                        connections_token_, log, std::move(closed));
  // The handshake is done once the peer's SETTINGS are in, within the same limit.
  asio::steady_timer timer(co_await asio::this_coro::executor, config_.connect_timeout);
  auto ready = co_await (sender->ready() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::optional<std::string> failed;
  if (ready.index() == 1) {
    failed = fmt::format("timed out after {}ms", whole_millis(config_.connect_timeout));
  } else if (auto& result = std::get<0>(ready); !result.ok()) {
    failed = result.error().runtime().text(0);
  }
  if (failed) {
    sender->close();
    co_return fmt::format("HTTP/2 {}handshake failed with {}: {}", tls ? "TLS " : "", addr_text, *failed);
  }
  sender->on_stream_freed([notice] {
    if (auto host = notice->host.lock()) host->stream_freed();
  });
  auto conn = std::make_shared<PooledConnection>(std::move(sender), now(), runtime::Runtime::current_index());
  auto lease = ConnectionGuard::lease(conn, now());
  if (!lease) {
    conn->sender->close();
    co_return fmt::format("HTTP/2 {}handshake failed with {}: the peer allows no concurrent streams", tls ? "TLS " : "",
                          addr_text);
  }
  co_return std::move(*lease);
}

void ConnectionPool::start_cleanup_task(std::shared_ptr<ConnectionPool> pool, runtime::CancellationToken token) {
  runtime::spawn([](std::shared_ptr<ConnectionPool> pool, runtime::CancellationToken token) -> runtime::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      timer.expires_at(next);
      auto fired = co_await (token.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (fired.index() == 0) {
        KLOG_DEBUG(kPoolLogTarget, "Connection pool cleanup task stopped");
        co_return;
      }
      co_await pool->cleanup();
      next = std::max(next + pool->config_.cleanup_interval, std::chrono::steady_clock::now());
    }
  }(std::move(pool), std::move(token)));
}

runtime::Task<void> ConnectionPool::cleanup() {
  auto hosts = co_await hosts_.write();
  const auto t = now();
  for (auto& [addr, host] : *hosts) prune(addr, host->connections, t);
}

void ConnectionPool::prune(const SocketAddr& addr, std::vector<std::shared_ptr<PooledConnection>>& list,
                           PooledConnection::TimePoint t,
                           std::vector<std::shared_ptr<PooledConnection>>* dropped) const {
  const std::size_t before = list.size();
  auto kept = std::stable_partition(list.begin(), list.end(),
                                    [&](const std::shared_ptr<PooledConnection>& conn) { return healthy(*conn, t); });
  if (dropped != nullptr) std::move(kept, list.end(), std::back_inserter(*dropped));
  list.erase(kept, list.end());
  if (list.size() != before) {
    KLOG_DEBUG(kPoolLogTarget, "Cleaned up connections", {"addr", korvane::to_string(addr)},
               {"removed", before - list.size()}, {"remaining", list.size()});
  }
}

runtime::Task<std::optional<ConnectionPool::HostState>> ConnectionPool::host_state(SocketAddr addr) {
  auto hosts = co_await hosts_.read();
  auto it = hosts->find(addr);
  if (it == hosts->end()) co_return std::nullopt;
  co_return HostState{it->second->connections.size(), it->second->consecutive_failures,
                      it->second->last_failure.has_value()};
}

}  // namespace korvane::transport::http2
