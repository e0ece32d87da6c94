#include "core/transport/http2/pool.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/log.hpp"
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

std::optional<ConnectionGuard> ConnectionPool::lease_existing(const Hosts& hosts, SocketAddr addr, bool any_open) {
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
      if (!(any_open ? !conn->sender->is_closed() : healthy(*conn, t))) continue;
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
      if (!any_open && here && kept < config_.max_connections_per_host) return std::nullopt;
      chosen = first;
    }
    if (chosen == nullptr) return std::nullopt;
    if (auto guard = ConnectionGuard::lease(*chosen, t)) return guard;
  }
  return std::nullopt;
}

runtime::Task<Result<ConnectionGuard>> ConnectionPool::get_connection(SocketAddr addr) {
  // The common case, a pooled connection and the table free, needs no wait.
  if (auto hosts = hosts_.try_read()) {
    auto existing = lease_existing(**hosts, addr, false);
    if (existing) co_return std::move(*existing);
  }
  auto existing = co_await try_get_existing(addr);
  if (existing) co_return std::move(*existing);
  // Many requests that find no connection at once share the attempt under way.
  co_return co_await create_new_connection(addr);
}

runtime::Task<std::optional<ConnectionGuard>> ConnectionPool::try_get_existing(SocketAddr addr, bool any_open) {
  auto hosts = co_await hosts_.read();
  co_return lease_existing(*hosts, addr, any_open);
}

namespace {

// The attempt under way to a peer, held while it runs. However the attempt
// ends (its caller cancelled in the middle of a connect or handshake
// included), ending it wakes the requests waiting for it and gives its permit
// back; a mark left in the host's record by a cancelled attempt counts as no
// attempt.
class AttemptHold {
 public:
  AttemptHold(runtime::CancellationToken attempt, std::shared_ptr<std::atomic<std::size_t>> permits)
      : attempt_(std::move(attempt)), permits_(std::move(permits)) {}
  AttemptHold(const AttemptHold&) = delete;
  AttemptHold& operator=(const AttemptHold&) = delete;
  ~AttemptHold() {
    attempt_.cancel();
    permits_->fetch_add(1, std::memory_order_acq_rel);
  }

 private:
  runtime::CancellationToken attempt_;
  std::shared_ptr<std::atomic<std::size_t>> permits_;
};

bool attempt_running(const std::optional<runtime::CancellationToken>& connecting) {
  return connecting && !connecting->is_cancelled();
}

}  // namespace

runtime::Task<Result<ConnectionGuard>> ConnectionPool::create_new_connection(SocketAddr addr) {
  const std::string addr_text = korvane::to_string(addr);
  runtime::CancellationToken attempt;
  std::shared_ptr<std::atomic<std::size_t>> permits;
  for (;;) {
    {
      auto hosts = co_await hosts_.read();
      auto it = hosts->find(addr);
      if (it != hosts->end() && it->second->last_failure) {
        const auto failures = std::min<std::uint32_t>(it->second->consecutive_failures, 6);
        const auto window = std::chrono::milliseconds(100) * (1u << failures);
        if (now() - *it->second->last_failure < window) {
          co_return RuntimeError::connection_failed(addr_text,
                                                    backing_off_reason(addr_text, it->second->last_failure_reason));
        }
      }
    }
    // Looking for an attempt under way and starting one is one step under the
    // table's lock: otherwise every request of a burst finds none and starts
    // its own, until the permits run out.
    std::optional<runtime::CancellationToken> under_way;
    std::optional<ConnectionGuard> pooled;
    bool started = false;
    {
      auto hosts = co_await hosts_.write();
      auto& host = (*hosts)[addr];
      if (!host) host = std::make_shared<HostPool>(config_.max_connections_per_host);
      permits = host->permits;
      if (attempt_running(host->connecting)) {
        under_way = host->connecting;
      } else {
        // An attempt that ended since this request last looked may have
        // pooled a connection for it: a burst would otherwise open unpooled
        // connections beside pooled ones with streams free.
        pooled = lease_existing(*hosts, addr, false);
        std::size_t free = 0;
        if (!pooled) {
          free = permits->load(std::memory_order_relaxed);
          while (free != 0 && !permits->compare_exchange_weak(free, free - 1, std::memory_order_acq_rel)) {
          }
        }
        if (free != 0) {
          host->connecting = attempt;
          started = true;
        }
      }
    }
    if (pooled) co_return std::move(*pooled);
    if (started) break;
    if (!under_way) {
      auto open = co_await try_get_existing(addr, true);
      if (open) co_return std::move(*open);
      co_return RuntimeError::connection_failed(addr_text, fmt::format("Connection pool exhausted for {}", addr_text));
    }
    co_await under_way->cancelled();
    auto existing = co_await try_get_existing(addr);
    if (existing) co_return std::move(*existing);
    // The attempt failed, or its connection cannot be leased: look again,
    // starting with the back-off window that a failure opened.
  }

  const AttemptHold hold(attempt, permits);
  auto made = co_await create_connection_inner(addr);
  // An attempt cut short because its caller was cancelled says nothing about
  // the peer: no failure is counted, and the caller is gone.
  const auto& cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none) {
    co_return RuntimeError::connection_failed(addr_text, "connection attempt cancelled");
  }
  const bool ok = made.index() == 0;
  {
    auto hosts = co_await hosts_.write();
    auto it = hosts->find(addr);
    if (it != hosts->end()) {
      HostPool& host = *it->second;
      if (ok) {
        host.consecutive_failures = 0;
        // Worn connections give their places up now rather than at the next
        // cleanup pass: a full list of them would leave every later
        // connection unpooled, one TCP connection per request.
        prune(addr, host.connections, now());
        if (host.connections.size() < config_.max_connections_per_host) {
          host.connections.push_back(std::get<0>(made).connection());
        }
      } else {
        host.last_failure = now();
        host.last_failure_reason = std::get<1>(made);
        if (host.consecutive_failures != UINT32_MAX) ++host.consecutive_failures;
      }
      if (host.connecting && host.connecting->latch() == attempt.latch()) host.connecting.reset();
    }
  }
  if (!ok) co_return RuntimeError::connection_failed(addr_text, std::move(std::get<1>(made)));
  co_return ConnectionGuard(std::move(std::get<0>(made)));
}

runtime::Task<std::variant<ConnectionGuard, std::string>> ConnectionPool::create_connection_inner(
    SocketAddr addr) {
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
  auto sender = ClientConnection::start(std::move(std::get<ByteStream>(dialled)), client_settings(),
                                        connections_token_, log);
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
                           PooledConnection::TimePoint t) const {
  const std::size_t before = list.size();
  std::erase_if(list, [&](const std::shared_ptr<PooledConnection>& conn) { return !healthy(*conn, t); });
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
