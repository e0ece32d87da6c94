// The outbound HTTP/2 connections of one client, kept per peer address and
// leased one request hand-over at a time. A peer's failed connection attempts
// make the pool refuse new ones for a growing backoff window; a cleanup task
// drops closed, old, idle and worn-out connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/rw_lock.hpp"
#include "core/runtime/task.hpp"
#include "core/socket_addr.hpp"
#include "core/transport/http2/client_connection.hpp"
#include "core/transport/http2/config.hpp"

namespace korvane::transport::http2 {

inline constexpr std::string_view kPoolLogTarget = "korvane_actor::transport::http2::pool";

struct PoolConfig {
  std::optional<std::size_t> max_requests_per_connection = 1000;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds cleanup_interval = std::chrono::seconds(30);
  std::optional<std::chrono::nanoseconds> max_lifetime = std::chrono::seconds(300);
  std::optional<std::chrono::nanoseconds> idle_timeout = std::chrono::seconds(60);
  std::size_t max_connections_per_host = 10;
};

// The settings every client connection announces: 5 MiB connection window,
// 2 MiB stream windows.
ClientSettings client_settings() noexcept;

class PooledConnection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  PooledConnection(std::shared_ptr<ClientConnection> sender, TimePoint now)
      : sender(std::move(sender)), created_at(now), last_used(now) {}

  // The fields below are read and written only while the lock is held.
  std::shared_ptr<ClientConnection> sender;
  TimePoint created_at;
  TimePoint last_used;
  std::size_t request_count = 0;
  bool in_use = false;

  bool try_lock() noexcept { return !locked_.exchange(true, std::memory_order_acquire); }
  // Waits for the lock; it is only ever held for a few instructions by others.
  void lock() noexcept;
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

struct HostPool {
  explicit HostPool(std::size_t max_connections) : permits(std::make_shared<std::atomic<std::size_t>>(max_connections)) {
    connections.reserve(max_connections);
  }
  std::vector<std::shared_ptr<PooledConnection>> connections;
  std::optional<PooledConnection::TimePoint> last_failure;
  // Free connection-attempt permits, taken without waiting.
  std::shared_ptr<std::atomic<std::size_t>> permits;
  std::uint32_t consecutive_failures = 0;
};

// A lease on one connection. Dropping it returns the connection to the pool.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(std::shared_ptr<PooledConnection> conn) : conn_(std::move(conn)) {}
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&&) noexcept = default;
  ~ConnectionGuard();

  // Takes the connection's lock for the hand-over of a request and returns the
  // request sender; unlock() gives the lock back.
  ClientConnection& get();
  void unlock() noexcept;
  const std::shared_ptr<PooledConnection>& connection() const noexcept { return conn_; }

 private:
  std::shared_ptr<PooledConnection> conn_;
  bool locked_ = false;
};

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::function<PooledConnection::TimePoint()>;

  // The pool with the fixed limits and the config's connect_timeout and
  // max_connections_per_host. `clock` reads monotonic time (steady by default).
  static std::shared_ptr<ConnectionPool> create(Http2Config config, Clock clock = {});
  // The same with every limit given.
  static std::shared_ptr<ConnectionPool> create(Http2Config config, PoolConfig limits, Clock clock = {});

  const PoolConfig& config() const noexcept { return config_; }

  // A pooled connection that passes the reuse test, else a new one; a
  // ConnectionFailed for the address with the reason otherwise.
  runtime::Task<Result<ConnectionGuard>> get_connection(SocketAddr addr);

  // Spawns the cleanup task: a pass at once, then every cleanup_interval, until
  // the token is cancelled.
  static void start_cleanup_task(std::shared_ptr<ConnectionPool> pool, runtime::CancellationToken token);
  // One cleanup pass.
  runtime::Task<void> cleanup();

  // What the pool holds for a peer, for tests and diagnostics.
  struct HostState {
    std::size_t connections = 0;
    std::uint32_t consecutive_failures = 0;
    bool has_failed = false;
  };
  runtime::Task<std::optional<HostState>> host_state(SocketAddr addr);

 private:
  ConnectionPool(Http2Config config, PoolConfig limits, Clock clock);

  PooledConnection::TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Tests 3 to 6 of the reuse test; the caller holds the connection's lock.
  bool healthy(const PooledConnection& conn, PooledConnection::TimePoint now) const;
  runtime::Task<std::optional<ConnectionGuard>> try_get_existing(SocketAddr addr);
  runtime::Task<Result<ConnectionGuard>> create_new_connection(SocketAddr addr);
  // A connection made and leased, or the reason it could not be made.
  runtime::Task<std::variant<std::shared_ptr<PooledConnection>, std::string>> create_connection_inner(SocketAddr addr);

  PoolConfig config_;
  Http2Config http2_config_;
  Clock clock_;
  runtime::RwLock<std::map<SocketAddr, std::shared_ptr<HostPool>>> hosts_;
  // The connections' own token: the pool never cancels it.
  runtime::CancellationToken connections_token_;
};

}  // namespace korvane::transport::http2
