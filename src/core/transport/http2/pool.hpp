// The outbound HTTP/2 connections of one client, kept per peer address. A
// request leases a stream on a healthy pooled connection, or opens a new
// connection (one attempt per peer at a time), or, when the peer has all the
// connections it may have and every stream of them is taken, waits its turn
// for a stream, in the order the requests came, until its deadline. A peer
// has at most max_connections_per_host connections kept, and as many again
// opened beside them while those have no stream free: at most twice that
// many that take requests, counting the attempt under way and those closing.
// A connection that leaves the lists (worn out, too old, idle) while it still
// carries streams takes no new request and closes once its last stream ends;
// it no longer counts against that bound, so that replies held on it never
// keep the peer from a new connection. At most max_connections_per_host of
// them are open at once: past that, a connection that wears out while it
// carries streams is held over, kept in the lists and taking requests, until
// one of them has closed or its own last stream has ended. A connection whose
// every stream carries a streamed reply that has begun (replies held) counts
// against none of these bounds: such replies never keep the peer from a
// connection for requests, and each costs a share of a connection (one of
// the peer's streams per connection). So a peer has at most three times
// max_connections_per_host connections open beside those full of held
// replies. A peer's failed attempts make the pool refuse
// new ones for a growing backoff window; an attempt that fails while the peer
// answers nothing fails the requests waiting for it, and so does a peer that
// shows no sign of life (no ping acknowledged, no reply ended to a request
// sent after the ping) while requests wait with no room for an attempt. A
// cleanup task drops closed, old, idle and worn-out connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

// How a connection tells its peer's pool that a stream came back or that it
// has closed, and where the pool counts it.
struct LeaseNotice;

// One pooled connection. HTTP/2 carries many requests on it at once, so a
// lease is not exclusive: it takes one of the connection's streams, stamps
// the connection and counts the request while it is held.
class PooledConnection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `home`: the runtime context the connection lives on, if any.
  PooledConnection(std::shared_ptr<ClientConnection> sender, TimePoint now, std::optional<std::size_t> home = {},
                   std::shared_ptr<LeaseNotice> notice = {})
      : sender(std::move(sender)),
        created_at(now),
        home(home),
        notice(std::move(notice)),
        last_used_(now.time_since_epoch().count()) {}

  const std::shared_ptr<ClientConnection> sender;
  const TimePoint created_at;
  const std::optional<std::size_t> home;
  const std::shared_ptr<LeaseNotice> notice;

  TimePoint last_used() const noexcept { return TimePoint(TimePoint::duration(last_used_.load())); }
  std::size_t request_count() const noexcept { return request_count_.load(); }
  // Leases held now.
  std::size_t leased() const noexcept { return leased_.load(std::memory_order_relaxed); }
  void lease(TimePoint now) noexcept {
    last_used_.store(now.time_since_epoch().count());
    request_count_.fetch_add(1);
    leased_.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept { leased_.fetch_sub(1, std::memory_order_relaxed); }

 private:
  std::atomic<TimePoint::rep> last_used_;
  std::atomic<std::size_t> request_count_{0};
  std::atomic<std::size_t> leased_{0};
};

// One request's place among the requests waiting for a stream of a peer.
struct PoolWait {
  // Cancelled (set) to wake the request.
  runtime::CancellationToken wake;
  // Why the request fails, when it was failed where it waited (an attempt to
  // connect failed while the peer answered nothing); set before `wake`.
  std::optional<std::string> failure;
};

struct HostPool {
  explicit HostPool(std::size_t max_connections) : permits(std::make_shared<std::atomic<std::size_t>>(max_connections)) {
    connections.reserve(max_connections);
  }
  // The connections kept, at most max_connections_per_host.
  std::vector<std::shared_ptr<PooledConnection>> connections;
  // Connections opened beside the kept ones while those had no stream free.
  // They serve once the kept ones have no stream free; one that is idle while
  // the kept ones have room leaves at the next prune, and one takes the place
  // of a kept connection that leaves.
  std::vector<std::shared_ptr<PooledConnection>> extra;
  // Free connection-attempt permits, taken without waiting.
  std::shared_ptr<std::atomic<std::size_t>> permits;

  // The lists above change only under `hosts` held exclusively. Everything
  // below is guarded by wait_mu, which is taken after `hosts` and never held
  // while a stream is given back.
  std::mutex wait_mu;
  std::optional<PooledConnection::TimePoint> last_failure;
  // The reason of the last failed attempt, told with the back-off's refusals.
  std::string last_failure_reason;
  std::uint32_t consecutive_failures = 0;
  // Streams given back after the peer had answered them: a sign of life.
  std::uint64_t answers = 0;
  // `answers` when the last attempt failed, and whether the peer had
  // answered nothing while that attempt ran.
  std::uint64_t answers_at_failure = 0;
  bool failed_unanswered = false;
  // Cancelled (set) when the connection attempt under way ends.
  std::optional<runtime::CancellationToken> connecting;
  // Whether the peer's connections are being asked for a sign of life.
  bool probing = false;
  // Connections in the lists and not yet closed, and the attempt under way:
  // at most twice max_connections_per_host beside those full of held replies.
  std::size_t open = 0;
  // Connections dropped from the lists and not yet closed: each carried
  // streams when it left (or is closing), and takes no new one. No attempt
  // starts while open + retired is three times max_connections_per_host
  // (connections full of held replies left out of open), and
  // no connection leaves carrying streams while this is max_connections_per_host
  // (unless it has closed).
  std::size_t retired = 0;

  // Requests waiting for a stream, by the order they came in; and who may
  // come next.
  std::map<std::uint64_t, std::shared_ptr<PoolWait>> waiting;
  std::uint64_t next_ticket = 0;
  // Waiters woken whose look at the pool is still to come.
  std::size_t woken = 0;
  // The most requests that waited at once, for tests and diagnostics.
  std::size_t peak_waiting = 0;
  // waiting.size() + woken, read without the lock: while it is not 0 a new
  // request queues behind the waiters instead of taking a stream before them.
  std::atomic<std::size_t> queued{0};

  // Wakes up to `n` waiters, the earliest first; under wait_mu.
  void wake_locked(std::size_t n);
  // Fails every request waiting now with `reason`; under wait_mu.
  void fail_waiting_locked(const std::string& reason);
  // A stream of one of the peer's connections came back.
  void stream_freed(bool answered);
  // A connection made for the peer has closed: its place is free, unless it
  // had left the lists already.
  void connection_closed(bool was_retired);
  // Connections just dropped from the lists no longer count among the open
  // ones; under wait_mu. The number of places that frees.
  std::size_t retire_locked(const std::shared_ptr<PooledConnection>* first,
                            const std::shared_ptr<PooledConnection>* last);
};

// A lease on one connection, for handing a request over; given back when
// dropped. The stream it took goes with the request it hands over, and comes
// back when that request's stream closes; a lease dropped without a request
// gives it back at once.
class ConnectionGuard {
 public:
  // A lease on `conn`, unless the connection has no stream free.
  static std::optional<ConnectionGuard> lease(const std::shared_ptr<PooledConnection>& conn,
                                              PooledConnection::TimePoint now) {
    auto slot = conn->sender->take_stream();
    if (!slot) return std::nullopt;
    conn->lease(now);
    return ConnectionGuard(conn, std::move(*slot));
  }
  ConnectionGuard(ConnectionGuard&&) noexcept = default;
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept {
    if (this != &other) {
      if (conn_) conn_->release();
      conn_ = std::move(other.conn_);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ~ConnectionGuard() {
    if (conn_) conn_->release();
  }
  // The request sender.
  ClientConnection& get() const noexcept { return *conn_->sender; }
  const std::shared_ptr<PooledConnection>& connection() const noexcept { return conn_; }
  // Hands the request over on the stream the lease took; once per lease.
  Exchange submit(ClientRequest request) {
    request.slot = std::move(slot_);
    return conn_->sender->submit(std::move(request));
  }

 private:
  ConnectionGuard(std::shared_ptr<PooledConnection> conn, StreamSlot slot)
      : conn_(std::move(conn)), slot_(std::move(slot)) {}

  std::shared_ptr<PooledConnection> conn_;
  StreamSlot slot_;
};

struct WaitTicket;

class ConnectionPool : public std::enable_shared_from_this<ConnectionPool> {
 public:
  using Clock = std::function<PooledConnection::TimePoint()>;

  // The pool with the fixed limits and the config's connect_timeout and
  // max_connections_per_host. `clock` reads monotonic time (steady by default).
  static std::shared_ptr<ConnectionPool> create(Http2Config config, Clock clock = {});
  // The same with every limit given.
  static std::shared_ptr<ConnectionPool> create(Http2Config config, PoolConfig limits, Clock clock = {});

  const PoolConfig& config() const noexcept { return config_; }

  // A request's time limit: `at` on the steady clock; running out of it gives
  // RequestTimeout with `limit` in milliseconds.
  struct Deadline {
    std::chrono::steady_clock::time_point at;
    std::chrono::nanoseconds limit;
  };

  // A stream on a healthy pooled connection, else on a new connection, else,
  // once the peer has every connection it may have and no stream free, on
  // the first connection that frees one for this request, waiting behind the
  // requests that came before it; a ConnectionFailed for the address with the
  // reason otherwise (an attempt that fails while the peer answers nothing
  // fails the requests waiting for it with its reason). With a deadline,
  // every wait (for the table's lock too) ends at it with RequestTimeout, and
  // a request woken after it is given no stream.
  runtime::Task<Result<ConnectionGuard>> get_connection(SocketAddr addr, std::optional<Deadline> deadline = {});

  // Spawns the cleanup task: a pass at once, then every cleanup_interval, until
  // the token is cancelled.
  static void start_cleanup_task(std::shared_ptr<ConnectionPool> pool, runtime::CancellationToken token);
  // One cleanup pass.
  runtime::Task<void> cleanup();

  // What the pool holds for a peer, for tests and diagnostics.
  struct HostState {
    // Connections kept, and those beside them.
    std::size_t connections = 0;
    std::size_t extra = 0;
    std::uint32_t consecutive_failures = 0;
    bool has_failed = false;
    // Connections in the lists and not yet closed, with the attempt under way;
    // and those that left the lists and have not closed yet.
    std::size_t open = 0;
    std::size_t retired = 0;
    // Connections in the lists past their limits, held over.
    std::size_t held_over = 0;
    // Connections in the lists whose every stream carries a held reply (they
    // count against no bound).
    std::size_t all_held = 0;
    // Whether the peer's connections are being pinged.
    bool probing = false;
    // Requests waiting for a stream now, and the most that waited at once.
    std::size_t waiting = 0;
    std::size_t peak_waiting = 0;
  };
  runtime::Task<std::optional<HostState>> host_state(SocketAddr addr);

  // Points at which tests order what other threads do; none is set in use.
  struct Hooks {
    // A request has decided its next step (after its look at the pool); no
    // lock of the pool is held.
    std::function<void()> looked;
    // A connection made for a peer has closed, on its context; its place is
    // given back after, and no lock of the pool is held.
    std::function<void()> closing;
    // A prune has counted the connections past their limits that carry
    // streams, and is about to decide which of them are held over; the table
    // is held exclusively (and the peer's wait lock when a request prunes).
    std::function<void()> holding_over;
  };
  // Set before the pool is used.
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }

 private:
  ConnectionPool(Http2Config config, PoolConfig limits, Clock clock);

  PooledConnection::TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  // Open, not older than max_lifetime, leased within idle_timeout, fewer than
  // max_requests_per_connection requests (limits inclusive).
  bool healthy(const PooledConnection& conn, PooledConnection::TimePoint now) const;
  // Healthy, or open and held over past its limits: it may take requests.
  bool usable(const PooledConnection& conn, PooledConnection::TimePoint now) const;
  // How many more connections may leave the lists still carrying streams;
  // under the host's wait_mu.
  std::size_t leaving_room(const HostPool& host) const;
  // Whether an attempt may start: fewer than twice max_connections_per_host
  // in the lists or being made, and fewer than three times that open in all,
  // connections full of held replies left out; under `hosts_` and the host's
  // wait_mu.
  bool attempt_room(const HostPool& host) const;
  using Hosts = std::map<SocketAddr, std::shared_ptr<HostPool>>;
  // A lease on a usable pooled connection with a stream free: the one on the
  // caller's runtime context, else one that no lease holds, else (unless
  // `own_first` and the peer has room for a connection of the caller's
  // context) the first, else the first extra one. The caller holds `hosts_`.
  std::optional<ConnectionGuard> lease_existing(const Hosts& hosts, SocketAddr addr, bool own_first);
  struct Step;
  // What a request that found no stream at once does next, decided under
  // `hosts_` (held exclusively when `dropped` is given, shared otherwise) and
  // the host's wait_mu: lease, connect, fail, wait, or first drop connections
  // that keep the peer at its bound (Prune, only when held shared).
  Step next_step(const Hosts& hosts, SocketAddr addr, const std::string& addr_text, WaitTicket& ticket,
                 std::vector<std::shared_ptr<PooledConnection>>* dropped);
  // Whether a prune would change the host's lists: a connection there fails
  // the health tests and is not held over with nowhere to go; under wait_mu.
  bool droppable(const HostPool& host, PooledConnection::TimePoint now) const;
  // Drops the connections that fail the health tests, moves extra connections
  // into room among the kept ones, and drops idle extra ones while a kept one
  // has a stream free (appended to `dropped`, for the caller to retire under
  // wait_mu and let go of outside its locks); the caller holds `hosts_`
  // exclusively. Returns where this host's dropped connections begin.
  // `room`: how many may leave still carrying streams (the rest of those
  // are held over).
  std::size_t prune(const SocketAddr& addr, HostPool& host, PooledConnection::TimePoint now, std::size_t room,
                    std::vector<std::shared_ptr<PooledConnection>>& dropped) const;
  // prune with the host's room, then the dropped connections retired (a
  // waiter woken if that freed places); the caller holds `hosts_`
  // exclusively, not wait_mu.
  void prune_and_retire(const SocketAddr& addr, HostPool& host, PooledConnection::TimePoint now,
                        std::vector<std::shared_ptr<PooledConnection>>& dropped) const;
  // One prune of the peer's lists (a connection held over has nothing left).
  runtime::Task<void> prune_host(SocketAddr addr);
  // Runs the attempt next_step started: a new connection, kept if the peer
  // has room for it, extra otherwise. `answers_before`: the host's answers
  // when it started.
  runtime::Task<Result<ConnectionGuard>> connect(SocketAddr addr, std::shared_ptr<HostPool> host,
                                                 runtime::CancellationToken attempt, std::uint64_t answers_before);
  // Pings the peer's connections while requests wait and no attempt can
  // start: a peer that answers none of the pings within connect_timeout
  // fails them as a failed attempt would. Pings again while requests still
  // wait and the peer answered.
  runtime::Task<void> probe(SocketAddr addr, std::shared_ptr<HostPool> host);
  // A connection made and leased, or the reason it could not be made.
  runtime::Task<std::variant<ConnectionGuard, std::string>> create_connection_inner(
      SocketAddr addr, std::shared_ptr<LeaseNotice> notice);

  PoolConfig config_;
  Http2Config http2_config_;
  Clock clock_;
  runtime::RwLock<Hosts> hosts_;
  // The connections' own token: the pool never cancels it.
  runtime::CancellationToken connections_token_;
  Hooks hooks_;
};

}  // namespace korvane::transport::http2
