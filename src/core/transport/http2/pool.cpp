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

// What a connection tells its peer's pool: a stream came back, or that it has
// closed; and where the pool counts it.
struct LeaseNotice {
  static constexpr int kUndecided = 0;
  static constexpr int kCounted = 1;
  static constexpr int kClosed = 2;
  static constexpr int kRetired = 3;
  explicit LeaseNotice(const std::shared_ptr<HostPool>& host) : host(host) {}
  std::weak_ptr<HostPool> host;
  // Set once to kCounted (the made connection holds its place among the
  // peer's open ones) or kClosed, whichever comes first; kCounted becomes
  // kRetired when the connection leaves the lists still open, and kClosed
  // after either gives back what it counted. A connection that closes before
  // it was counted leaves its place to the attempt that made it.
  std::atomic<int> placement{kUndecided};
  // Past its limits (worn out, too old, idle) but kept in the lists, taking
  // requests, while the peer's connections that left them still carrying
  // streams are as many as it may have; set and cleared under `hosts`
  // exclusively, and cleared by the connection's last stream coming back.
  std::atomic<bool> held_over{false};
};

namespace {

bool held_over(const PooledConnection& conn) {
  return conn.notice && conn.notice->held_over.load(std::memory_order_acquire);
}

}  // namespace

bool ConnectionPool::usable(const PooledConnection& conn, PooledConnection::TimePoint now) const {
  return healthy(conn, now) || (held_over(conn) && !conn.sender->is_closed());
}

std::size_t ConnectionPool::leaving_room(const HostPool& host) const {
  return config_.max_connections_per_host - std::min(host.retired, config_.max_connections_per_host);
}

namespace {

// Whether any of the peer's connections, kept or extra, passes `test`.
template <class Test>
bool any_connection(const HostPool& host, Test test) {
  return std::any_of(host.connections.begin(), host.connections.end(), test) ||
         std::any_of(host.extra.begin(), host.extra.end(), test);
}

// The peer's connections in the lists whose every stream carries a held
// reply: they serve those replies only, and take no place among the
// connections for requests.
std::size_t all_held(const HostPool& host) {
  auto test = [](const std::shared_ptr<PooledConnection>& conn) { return conn->sender->all_held(); };
  return static_cast<std::size_t>(std::count_if(host.connections.begin(), host.connections.end(), test) +
                                  std::count_if(host.extra.begin(), host.extra.end(), test));
}

}  // namespace

bool ConnectionPool::attempt_room(const HostPool& host) const {
  const std::size_t n = config_.max_connections_per_host;
  // Connections full of held replies are left out: however many replies are
  // held, requests get connections of their own.
  const std::size_t open = host.open - std::min(host.open, all_held(host));
  return open < 2 * n && open + host.retired < 3 * n;
}

void HostPool::wake_locked(std::size_t n) {
  while (n-- != 0 && !waiting.empty()) {
    auto first = waiting.begin();
    first->second->wake.cancel();
    waiting.erase(first);
    ++woken;
  }
  queued.store(waiting.size() + woken, std::memory_order_release);
}

void HostPool::fail_waiting_locked(const std::string& reason) {
  for (auto& [ticket, wait] : waiting) {
    wait->failure = reason;
    wait->wake.cancel();
  }
  waiting.clear();
  queued.store(woken, std::memory_order_release);
}

void HostPool::stream_freed(bool answered) {
  std::lock_guard lock(wait_mu);
  if (answered) ++answers;
  wake_locked(1);
}

void HostPool::connection_closed(bool was_retired) {
  std::lock_guard lock(wait_mu);
  std::size_t& count = was_retired ? retired : open;
  if (count != 0) --count;
  // Either frees room for an attempt.
  wake_locked(1);
}

std::size_t HostPool::retire_locked(const std::shared_ptr<PooledConnection>* first,
                                    const std::shared_ptr<PooledConnection>* last) {
  std::size_t freed = 0;
  for (; first != last; ++first) {
    const auto& notice = (*first)->notice;
    int counted = LeaseNotice::kCounted;
    if (!notice || !notice->placement.compare_exchange_strong(counted, LeaseNotice::kRetired)) continue;
    if (open != 0) --open;
    ++retired;
    ++freed;
  }
  return freed;
}

// A request's place among the waiters of its peer. Going away while queued
// (its caller cancelled) or woken but not yet looking, it hands its turn on.
struct WaitTicket {
  std::shared_ptr<HostPool> host;
  std::uint64_t id = 0;
  std::shared_ptr<PoolWait> wait;
  // Queued or woken: between a Wait step and the next look at the pool.
  bool waiting = false;

  WaitTicket() = default;
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  ~WaitTicket() { withdraw(); }

  // A woken request looks now; it no longer holds a turn. Under wait_mu.
  bool take_turn() {
    if (!waiting) return false;
    waiting = false;
    if (host->woken != 0) --host->woken;
    return true;
  }

  // Why the request was failed where it waited, if it was: it then holds no
  // turn. Under wait_mu.
  std::optional<std::string> failure() {
    if (!waiting || !wait->failure) return std::nullopt;
    waiting = false;
    return wait->failure;
  }

  void withdraw() {
    if (!waiting) return;
    waiting = false;
    std::lock_guard lock(host->wait_mu);
    if (wait->failure) return;
    if (host->waiting.erase(id) == 0) {
      // Woken for a stream or an attempt it will not take: another may.
      if (host->woken != 0) --host->woken;
      host->wake_locked(1);
    } else {
      host->queued.store(host->waiting.size() + host->woken, std::memory_order_release);
    }
  }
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
  const auto& extra = it->second->extra;
  // A choice loses its last free stream to another request only in a race;
  // the next round no longer counts that connection as usable.
  for (std::size_t round = 0; round <= connections.size() + extra.size(); ++round) {
    Entry own = nullptr;
    Entry idle = nullptr;
    Entry first = nullptr;
    // Connections that keep their place in the pool, those with no stream
    // free included.
    std::size_t kept = 0;
    for (const auto& conn : connections) {
      if (!usable(*conn, t)) continue;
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
    // The extra connections serve once the kept ones have no stream free.
    for (auto conn = extra.begin(); chosen == nullptr && conn != extra.end(); ++conn) {
      if (usable(**conn, t) && !(*conn)->sender->is_full()) chosen = &*conn;
    }
    if (chosen == nullptr) return std::nullopt;
    if (auto guard = ConnectionGuard::lease(*chosen, t)) return guard;
  }
  return std::nullopt;
}

namespace {

// The attempt under way to a peer, held while it runs. However the attempt
// ends (its caller cancelled in the middle of a connect or handshake
// included), ending it gives its permit back; an attempt cut short also gives
// back the place it held among the peer's connections and wakes a waiter. A
// mark left in the host's record by a cancelled attempt counts as no attempt.
class AttemptHold {
 public:
  AttemptHold(runtime::CancellationToken attempt, std::shared_ptr<HostPool> host)
      : attempt_(std::move(attempt)), host_(std::move(host)) {}
  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;
  ~AttemptHold() {
    attempt_.cancel();
    give_permit_back();
    if (settled_) return;
    // Cut short: its place goes back, and a waiter looks again (it may start
    // the next attempt).
    std::lock_guard lock(host_->wait_mu);
    if (host_->open != 0) --host_->open;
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
  bool settled_ = false;
  bool permit_held_ = true;
};

bool attempt_running(const std::optional<runtime::CancellationToken>& connecting) {
  return connecting && !connecting->is_cancelled();
}

bool stream_free(const std::shared_ptr<PooledConnection>& conn) {
  return !conn->sender->is_closed() && !conn->sender->is_full();
}

bool any_stream_free(const HostPool& host) { return any_connection(host, stream_free); }

// A timer that did not run its course was cancelled with its caller: the
// caller unwinds as from any other cancelled wait.
void throw_if_cancelled(const std::tuple<boost::system::error_code>& fired) {
  if (std::get<0>(fired)) throw boost::system::system_error(std::get<0>(fired));
}

// Takes the lock unless the timer fires first (nothing then).
template <class Guard>
runtime::Task<std::optional<Guard>> lock_within(runtime::Task<Guard> lock, asio::steady_timer& timer) {
  using namespace asio::experimental::awaitable_operators;
  auto got = co_await (std::move(lock) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (got.index() == 1) {
    throw_if_cancelled(std::get<1>(got));
    co_return std::nullopt;
  }
  co_return std::move(std::get<0>(got));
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
  enum class Kind { Leased, Connect, Failed, Wait, Prune };
  Kind kind = Kind::Wait;
  std::optional<ConnectionGuard> lease;
  std::optional<RuntimeError> error;
  std::shared_ptr<HostPool> host;
  // The attempt to run (Connect).
  runtime::CancellationToken token;
  // The host's answers when the attempt starts (Connect).
  std::uint64_t answers = 0;
  // The peer is to be asked for a sign of life (Wait).
  bool probe = false;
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
  using namespace asio::experimental::awaitable_operators;
  const std::string addr_text = korvane::to_string(addr);
  // Every wait below, for the table's lock included, ends at the deadline.
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline ? deadline->at : std::chrono::steady_clock::time_point::max());
  auto timed_out = [&] { return RuntimeError::request_timeout(whole_millis(deadline->limit)); };
  WaitTicket ticket;
  for (;;) {
    Step step;
    std::vector<std::shared_ptr<PooledConnection>> dropped;
    {
      // A request that finds a stream must not queue for the exclusive hold,
      // or every later request finds the table held and queues behind it:
      // the shared hold serves every step but making the peer's entry and
      // dropping connections.
      auto hosts = co_await lock_within(hosts_.read(), timer);
      if (!hosts) {
        ticket.withdraw();
        co_return timed_out();
      }
      auto it = (*hosts)->find(addr);
      if (it == (*hosts)->end()) {
        hosts.reset();
        auto table = co_await lock_within(hosts_.write(), timer);
        if (!table) co_return timed_out();
        auto& entry = (**table)[addr];
        if (!entry) entry = std::make_shared<HostPool>(config_.max_connections_per_host);
        continue;
      }
      ticket.host = it->second;
      std::lock_guard lock(ticket.host->wait_mu);
      step = next_step(**hosts, addr, addr_text, ticket, nullptr);
    }
    if (step.kind == Step::Kind::Prune) {
      auto table = co_await lock_within(hosts_.write(), timer);
      if (!table) {
        ticket.withdraw();
        co_return timed_out();
      }
      std::lock_guard lock(ticket.host->wait_mu);
      step = next_step(**table, addr, addr_text, ticket, &dropped);
    }
    if (step.probe) {
      // It holds the pool while it runs, as an attempt does.
      runtime::spawn(runtime::Runtime::get().local_or_next_executor(),
                     [](std::shared_ptr<ConnectionPool> self, SocketAddr addr,
                        std::shared_ptr<HostPool> host) -> runtime::Task<void> {
                       co_await self->probe(addr, std::move(host));
                     }(shared_from_this(), addr, step.host));
    }
    // Dropped connections may be the last hold on a stream: never under wait_mu.
    dropped.clear();
    if (hooks_.looked) hooks_.looked();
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
                         auto attempt = self->connect(addr, std::move(step.host), std::move(step.token), step.answers);
                         auto outcome = co_await (std::move(attempt) || abandoned.cancelled());
                         if (outcome.index() == 0) (void)std::move(made).send(std::move(std::get<0>(outcome)));
                       }(shared_from_this(), addr, std::move(step), abandon.token, std::move(made_tx)));
        auto made = co_await (made_rx.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (made.index() == 1) throw_if_cancelled(std::get<1>(made));
        abandon.armed = false;
        if (made.index() == 1) co_return timed_out();
        auto& result = std::get<0>(made);
        if (!result) co_return RuntimeError::connection_failed(addr_text, "connection attempt cancelled");
        co_return std::move(*result);
      }
      case Step::Kind::Wait:
      case Step::Kind::Prune: break;
    }
    auto wait = ticket.wait;
    auto woke = co_await (wait->wake.cancelled() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (woke.index() == 1) {
      throw_if_cancelled(std::get<1>(woke));
      ticket.withdraw();
      co_return timed_out();
    }
    std::optional<std::string> failure;
    {
      std::lock_guard lock(ticket.host->wait_mu);
      failure = ticket.failure();
    }
    if (failure) co_return RuntimeError::connection_failed(addr_text, std::move(*failure));
    // Woken with its time spent: it gives its turn up rather than take a
    // stream it could not use.
    if (deadline && std::chrono::steady_clock::now() >= deadline->at) {
      ticket.withdraw();
      co_return timed_out();
    }
  }
}

bool ConnectionPool::droppable(const HostPool& host, PooledConnection::TimePoint t) const {
  const bool may_leave = leaving_room(host) != 0;
  return any_connection(host, [&](const std::shared_ptr<PooledConnection>& conn) {
    if (healthy(*conn, t)) return false;
    // One held over stays until it may leave or has nothing left to carry.
    return !held_over(*conn) || may_leave || conn->sender->is_closed() || conn->sender->streams_taken() == 0;
  });
}

ConnectionPool::Step ConnectionPool::next_step(const Hosts& hosts, SocketAddr addr, const std::string& addr_text,
                                               WaitTicket& ticket,
                                               std::vector<std::shared_ptr<PooledConnection>>* dropped) {
  HostPool& host = *ticket.host;
  Step step;
  step.host = ticket.host;
  // At the bound, connections that no longer serve give their places up
  // first (a new connection may then be made): under the exclusive hold.
  if (!attempt_room(host) && droppable(host, now())) {
    if (dropped == nullptr) {
      step.kind = Step::Kind::Prune;
      return step;
    }
    // The caller holds the table exclusively (and so may change the lists).
    const std::size_t from = prune(addr, host, now(), leaving_room(host), *dropped);
    host.retire_locked(dropped->data() + from, dropped->data() + dropped->size());
  }
  const bool woken = ticket.take_turn();
  // Requests that came earlier and wait go first.
  const bool may_lease = woken || (host.waiting.empty() && host.woken == 0);
  auto backing_off = [&] {
    if (!host.last_failure) return false;
    const auto failures = std::min<std::uint32_t>(host.consecutive_failures, 6);
    return now() - *host.last_failure < std::chrono::milliseconds(100) * (1u << failures);
  };
  auto finish = [&](Step::Kind kind) {
    step.kind = kind;
    // Turns pass on while a stream is still free or the next request may
    // start an attempt, and when this request fails for want of anything that
    // could serve it (those behind it learn so).
    const bool next_may_connect = kind == Step::Kind::Leased && !attempt_running(host.connecting) &&
                                  attempt_room(host) && !backing_off();
    if (woken && !host.waiting.empty() && (kind == Step::Kind::Failed || next_may_connect || any_stream_free(host))) {
      host.wake_locked(1);
    }
    host.queued.store(host.waiting.size() + host.woken, std::memory_order_release);
    return std::move(step);
  };
  if (may_lease) {
    step.lease = lease_existing(hosts, addr, true);
    if (step.lease) return finish(Step::Kind::Leased);
  }
  const bool connecting = attempt_running(host.connecting);
  std::optional<RuntimeError> refusal;
  // Attempts too are started by requests in their turn. The back-off refuses
  // at the bound as well: a peer found silent there is refused as below it.
  if (!connecting && may_lease) {
    if (backing_off()) {
      refusal = RuntimeError::connection_failed(addr_text, backing_off_reason(addr_text, host.last_failure_reason));
    } else if (attempt_room(host)) {
      std::size_t free = host.permits->load(std::memory_order_relaxed);
      while (free != 0 && !host.permits->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
      }
      if (free != 0) {
        host.connecting = step.token;
        ++host.open;
        step.answers = host.answers;
        return finish(Step::Kind::Connect);
      }
    }
  }
  // No attempt of its own: any connection with a stream free serves.
  if (may_lease) {
    step.lease = lease_existing(hosts, addr, false);
    if (step.lease) return finish(Step::Kind::Leased);
  }
  // Nothing is open or under way that could free a stream or make a
  // connection; or the peer answered nothing while its last attempt ran, nor
  // since: the back-off's refusal stands rather than a wait for streams that
  // may never come back.
  const bool silent = refusal && host.failed_unanswered && host.answers == host.answers_at_failure;
  if (host.open == 0 || silent) {
    step.error = refusal ? std::move(*refusal)
                         : RuntimeError::connection_failed(addr_text,
                                                           fmt::format("Connection pool exhausted for {}", addr_text));
    return finish(Step::Kind::Failed);
  }
  if (ticket.id == 0) ticket.id = ++host.next_ticket;
  ticket.wait = std::make_shared<PoolWait>();
  host.waiting.emplace(ticket.id, ticket.wait);
  host.peak_waiting = std::max(host.peak_waiting, host.waiting.size());
  ticket.waiting = true;
  // No attempt can start to tell whether the peer still answers: its
  // connections are asked instead.
  if (!attempt_room(host) && !connecting && !host.probing) {
    host.probing = true;
    step.probe = true;
  }
  return finish(Step::Kind::Wait);
}

runtime::Task<Result<ConnectionGuard>> ConnectionPool::connect(SocketAddr addr, std::shared_ptr<HostPool> host,
                                                               runtime::CancellationToken attempt,
                                                               std::uint64_t answers_before) {
  const std::string addr_text = korvane::to_string(addr);
  AttemptHold hold(attempt, host);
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
    if (ok) {
      // Worn connections give their places up now rather than at the next
      // cleanup pass: a full list of them would leave every later
      // connection outside it.
      std::size_t room = 0;
      {
        std::lock_guard lock(host->wait_mu);
        room = leaving_room(*host);
      }
      prune(addr, *host, now(), room, dropped);
      auto& list = host->connections.size() < config_.max_connections_per_host ? host->connections : host->extra;
      list.push_back(std::get<0>(made).connection());
    }
    std::lock_guard lock(host->wait_mu);
    host->retire_locked(dropped.data(), dropped.data() + dropped.size());
    if (ok) {
      host->consecutive_failures = 0;
    } else {
      host->last_failure = now();
      host->last_failure_reason = std::get<1>(made);
      if (host->consecutive_failures != UINT32_MAX) ++host->consecutive_failures;
      host->answers_at_failure = host->answers;
      host->failed_unanswered = host->answers == answers_before;
    }
    if (host->connecting && host->connecting->latch() == attempt.latch()) host->connecting.reset();
    hold.settle();
    if (ok) {
      // The attempt's place passes to the connection, which gives it back
      // when it closes; one that has closed already gives it back now.
      int undecided = LeaseNotice::kUndecided;
      if (!notice->placement.compare_exchange_strong(undecided, LeaseNotice::kCounted) && host->open != 0) {
        --host->open;
      }
      // As many waiters as it has streams free, and at least one: with none
      // free, the next may start another attempt.
      const auto& sender = *std::get<0>(made).connection()->sender;
      const auto taken = sender.streams_taken();
      host->wake_locked(std::max<std::size_t>(sender.peer_streams() > taken ? sender.peer_streams() - taken : 0, 1));
    } else {
      if (host->open != 0) --host->open;
      if (host->failed_unanswered) {
        // The peer answered nothing while the attempt ran: no stream it holds
        // can be counted on to come back, and what waits fails with the
        // attempt's reason (the back-off then refuses what comes next).
        host->fail_waiting_locked(std::get<1>(made));
      } else {
        // It answers: the waiters keep their turns for its streams.
        host->wake_locked(1);
      }
    }
  }
  dropped.clear();
  if (!ok) co_return RuntimeError::connection_failed(addr_text, std::move(std::get<1>(made)));
  co_return ConnectionGuard(std::move(std::get<0>(made)));
}

runtime::Task<void> ConnectionPool::probe(SocketAddr addr, std::shared_ptr<HostPool> host) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The peer's open connections, and the signs of life each had seen. The
    // connections are held, not their request senders: one dropped from the
    // lists meanwhile still closes as soon as it has no stream. Only what
    // answers the ping counts: its acknowledgement, or a reply ended to a
    // request sent after it (a peer that drops pings, a relay say, answers
    // those); frames the peer sent before it stopped may still be arriving.
    std::vector<std::pair<std::shared_ptr<ClientConnection>, std::uint64_t>> watched;
    std::optional<PooledConnection::TimePoint> failed_before;
    {
      auto hosts = co_await hosts_.read();
      for (const auto* list : {&host->connections, &host->extra}) {
        for (const auto& conn : *list) {
          if (!conn->sender->is_closed()) {
            watched.emplace_back(conn->sender->shared_from_this(), conn->sender->signs_of_life());
          }
        }
      }
      std::lock_guard lock(host->wait_mu);
      failed_before = host->last_failure;
    }
    for (const auto& entry : watched) entry.first->ping();
    timer.expires_after(config_.connect_timeout);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    const bool heard = std::any_of(watched.begin(), watched.end(), [](const auto& entry) {
      return entry.first->signs_of_life() != entry.second;
    });
    std::lock_guard lock(host->wait_mu);
    // Nobody waits any more, or an attempt under way or ended meanwhile tells
    // the waiters about the peer itself.
    const bool settled = host->waiting.empty() || watched.empty() || attempt_running(host->connecting) ||
                         host->last_failure != failed_before;
    if (!settled && heard) continue;
    host->probing = false;
    if (settled) co_return;
    // Silent, like a peer whose connection attempt times out: what waits fails,
    // and the back-off refuses what comes next while the peer says nothing.
    const std::string reason = fmt::format("no answer from {} to a ping within {}ms", korvane::to_string(addr),
                                           whole_millis(config_.connect_timeout));
    host->last_failure = now();
    host->last_failure_reason = reason;
    if (host->consecutive_failures != UINT32_MAX) ++host->consecutive_failures;
    host->answers_at_failure = host->answers;
    host->failed_unanswered = true;
    host->fail_waiting_locked(reason);
    co_return;
  }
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
  // A connection counted among the peer's open ones gives its place back once
  // it has closed.
  auto closed = [notice, pool = weak_from_this()] {
    if (auto self = pool.lock(); self && self->hooks_.closing) self->hooks_.closing();
    const int was = notice->placement.exchange(LeaseNotice::kClosed);
    if (was != LeaseNotice::kCounted && was != LeaseNotice::kRetired) return;
    if (auto host = notice->host.lock()) host->connection_closed(was == LeaseNotice::kRetired);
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
  // A connection held over past its limits leaves once it carries nothing.
  auto freed = [notice, connection = sender->weak_from_this(), pool = weak_from_this(), addr](bool answered) {
    if (auto host = notice->host.lock()) host->stream_freed(answered);
    // The stream was given back before this runs (see prune).
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!notice->held_over.load(std::memory_order_acquire)) return;
    auto live = connection.lock();
    if (!live || live->streams_taken() != 0 || !notice->held_over.exchange(false)) return;
    if (auto self = pool.lock()) {
      runtime::spawn(runtime::Runtime::get().local_or_next_executor(), self->prune_host(addr));
    }
  };
  sender->on_stream_freed(std::move(freed));
  // Full of held replies, it no longer counts among the connections for
  // requests: a request waiting at the bound may start an attempt.
  sender->on_all_held([notice] {
    if (auto host = notice->host.lock()) {
      std::lock_guard lock(host->wait_mu);
      host->wake_locked(1);
    }
  });
  auto conn = std::make_shared<PooledConnection>(std::move(sender), now(), runtime::Runtime::current_index(), notice);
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
  std::vector<std::shared_ptr<PooledConnection>> dropped;
  {
    auto hosts = co_await hosts_.write();
    const auto t = now();
    for (auto& [addr, host] : *hosts) prune_and_retire(addr, *host, t, dropped);
  }
}

runtime::Task<void> ConnectionPool::prune_host(SocketAddr addr) {
  std::vector<std::shared_ptr<PooledConnection>> dropped;
  {
    auto hosts = co_await hosts_.write();
    auto it = hosts->find(addr);
    if (it != hosts->end()) prune_and_retire(addr, *it->second, now(), dropped);
  }
}

void ConnectionPool::prune_and_retire(const SocketAddr& addr, HostPool& host, PooledConnection::TimePoint t,
                                      std::vector<std::shared_ptr<PooledConnection>>& dropped) const {
  std::size_t room = 0;
  {
    std::lock_guard lock(host.wait_mu);
    room = leaving_room(host);
  }
  const std::size_t from = prune(addr, host, t, room, dropped);
  std::lock_guard lock(host.wait_mu);
  // A place freed lets a waiter start an attempt.
  if (host.retire_locked(dropped.data() + from, dropped.data() + dropped.size()) != 0) host.wake_locked(1);
}

std::size_t ConnectionPool::prune(const SocketAddr& addr, HostPool& host, PooledConnection::TimePoint t,
                                  std::size_t room, std::vector<std::shared_ptr<PooledConnection>>& dropped) const {
  const std::size_t from = dropped.size();
  auto& list = host.connections;
  auto& extra = host.extra;
  const std::size_t before = list.size() + extra.size();
  // Of the connections past their limits that still carry streams, `room`
  // leave (those with the most streams first: they have the fewest free), and
  // the rest are held over: they stay and take requests, so that no more than
  // max_connections_per_host connections are ever open outside the lists
  // carrying streams. Those with no stream, and closed ones, leave.
  std::vector<std::pair<std::uint32_t, const PooledConnection*>> carrying;
  for (const auto* connections : {&list, &extra}) {
    for (const auto& conn : *connections) {
      if (healthy(*conn, t) || !conn->notice) continue;
      conn->notice->held_over.store(false, std::memory_order_release);
      const std::uint32_t streams = conn->sender->streams_taken();
      if (streams != 0 && !conn->sender->is_closed()) carrying.emplace_back(streams, conn.get());
    }
  }
  std::stable_sort(carrying.begin(), carrying.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (hooks_.holding_over && !carrying.empty()) hooks_.holding_over();
  for (std::size_t i = room; i < carrying.size(); ++i) {
    const PooledConnection& conn = *carrying[i].second;
    conn.notice->held_over.store(true, std::memory_order_release);
    // Its last stream may have come back since it was counted, and found it
    // not held over: nothing would look at it again. Paired with the fence in
    // the stream's hook, one of the two sees the other's change.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (conn.sender->streams_taken() == 0) conn.notice->held_over.store(false, std::memory_order_release);
  }
  auto stays = [&](const std::shared_ptr<PooledConnection>& conn) { return healthy(*conn, t) || held_over(*conn); };
  auto keep = [&](std::vector<std::shared_ptr<PooledConnection>>& from, auto&& test) {
    auto kept = std::stable_partition(from.begin(), from.end(), test);
    std::move(kept, from.end(), std::back_inserter(dropped));
    from.erase(kept, from.end());
  };
  keep(list, stays);
  keep(extra, stays);
  // Extra connections take the places kept connections left, in the order
  // they were made; the rest leave once idle while the kept ones have a
  // stream free (and so need none beside them).
  while (list.size() < config_.max_connections_per_host && !extra.empty()) {
    list.push_back(std::move(extra.front()));
    extra.erase(extra.begin());
  }
  const bool needed = std::none_of(list.begin(), list.end(), stream_free);
  if (!needed) {
    keep(extra, [](const std::shared_ptr<PooledConnection>& conn) { return conn->sender->streams_taken() != 0; });
  }
  const std::size_t after = list.size() + extra.size();
  if (after != before) {
    KLOG_DEBUG(kPoolLogTarget, "Cleaned up connections", {"addr", korvane::to_string(addr)},
               {"removed", before - after}, {"remaining", after});
  }
  return from;
}

runtime::Task<std::optional<ConnectionPool::HostState>> ConnectionPool::host_state(SocketAddr addr) {
  auto hosts = co_await hosts_.read();
  auto it = hosts->find(addr);
  if (it == hosts->end()) co_return std::nullopt;
  HostPool& host = *it->second;
  HostState state;
  state.connections = host.connections.size();
  state.extra = host.extra.size();
  state.held_over = static_cast<std::size_t>(std::count_if(host.connections.begin(), host.connections.end(),
                                                           [](const auto& conn) { return held_over(*conn); }) +
                                             std::count_if(host.extra.begin(), host.extra.end(),
                                                           [](const auto& conn) { return held_over(*conn); }));
  state.all_held = all_held(host);
  std::lock_guard lock(host.wait_mu);
  state.consecutive_failures = host.consecutive_failures;
  state.has_failed = host.last_failure.has_value();
  state.open = host.open;
  state.retired = host.retired;
  state.probing = host.probing;
  state.waiting = host.waiting.size() + host.woken;
  state.peak_waiting = host.peak_waiting;
  co_return state;
}

}  // namespace korvane::transport::http2
