// One HTTP/2 connection: an nghttp2 session and the byte stream it speaks over,
// pumped by a reader and a writer coroutine. Server and client sessions both sit
// on it; what the frames mean is their business, moving bytes is this one's.
//
// How an owner uses it:
//   1. Make the nghttp2 session with its own callbacks and user data (usually
//      the owner itself), e.g. nghttp2_session_server_new2 or _client_new2, and
//      wrap it in a SessionPtr. make_session_option() gives the options both
//      sides use (flow-control credit is given back by hand, with
//      nghttp2_session_consume, as the body is taken).
//   2. auto connection = std::make_shared<Connection>(std::move(stream), std::move(session));
//      Queue the first frames (SETTINGS, window size) through connection->session().
//   3. On the stream's executor: auto end = co_await connection->run(token);
//      run() reads into nghttp2_session_mem_recv (whose callbacks run inside
//      it), writes what nghttp2_session_mem_send produces, and returns once the
//      session wants neither to read nor to write, the peer closed, an error
//      ended it, close() was called, or `token` was cancelled (then the socket
//      is closed at once, without GOAWAY).
//   4. After anything that queues output outside nghttp2's own callbacks
//      (nghttp2_submit_*, nghttp2_session_resume_data, nghttp2_session_consume),
//      call connection->wake() so the writer looks again. Waking is cheap; a
//      wake with nothing to send is harmless, and so is one after the end.
//
// Threading: everything of one connection (run, wake, close, every nghttp2 call
// on its session, and so the owner's callbacks) happens on the stream's executor,
// one runtime context. Tasks elsewhere hand work over by posting to it.
//
// Lifetime: the connection owns the session and frees it when destroyed. The
// owner's callbacks and data sources must outlive run(); after run() has
// returned the session is still valid but nothing more is sent or received.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>


#include "core/runtime/cancellation.hpp"
#include "core/runtime/task.hpp"
#include "core/transport/http2/byte_stream.hpp"
#include "core/transport/http2/local_signal.hpp"

namespace korvane::transport::http2 {

struct SessionDeleter {
  void operator()(nghttp2_session* session) const noexcept { nghttp2_session_del(session); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct OptionDeleter {
  void operator()(nghttp2_option* option) const noexcept { nghttp2_option_del(option); }
};
using OptionPtr = std::unique_ptr<nghttp2_option, OptionDeleter>;

// Session options of every connection: no automatic WINDOW_UPDATE (the owner
// consumes received DATA with nghttp2_session_consume as it is taken).
OptionPtr make_session_option();

// How a connection ended.
struct ConnectionEnd {
  enum class Reason {
    Closed,     // the session finished, the peer closed, or close() was called
    Failed,     // a socket error or a protocol error; `error` says which
    Cancelled,  // the token was cancelled
  };
  Reason reason = Reason::Closed;
  std::string error;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ByteStream stream, SessionPtr session);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  nghttp2_session* session() const noexcept { return session_.get(); }
  ByteStream& stream() noexcept { return stream_; }
  boost::asio::any_io_executor get_executor() noexcept { return stream_.get_executor(); }

  // Pumps the connection until it ends; call once, on the stream's executor,
  // with the connection held by a shared_ptr.
  runtime::Task<ConnectionEnd> run(runtime::CancellationToken token);

  // Called after each batch of received bytes has gone through the session,
  // before anything else runs on the context; set before run().
  void on_input_taken(std::function<void()> hook) { input_taken_ = std::move(hook); }

  // Tells the writer that output may be queued.
  void wake() noexcept;
  // Drops the connection at once: the socket closes and run() returns Closed
  // (unless it had already failed).
  void close() noexcept;
  // False once the connection is ending or has ended: nothing queued from then
  // on is sent.
  bool is_open() const noexcept { return !stopped_; }

 private:
  runtime::Task<void> pump();
  runtime::Task<void> read_loop();
  runtime::Task<void> write_loop();
  bool session_done() const noexcept;
  void fail(std::string error);
  void stop() noexcept;

  ByteStream stream_;
  SessionPtr session_;
  LocalSignal writer_wake_;
  std::function<void()> input_taken_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::string error_;
  bool failed_ = false;
  bool stopped_ = false;
  bool reader_done_ = false;
};

}  // namespace korvane::transport::http2
