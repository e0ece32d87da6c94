// A hand-driven HTTP/2 client for tests that need what a well-behaved client
// never sends: half a preface, a reset right behind its request, a body left
// open, a header block that grows when decoded. Frames are built byte by byte
// and written as given; reads block on a plain socket with a time limit.
#pragma once

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include "core/socket_addr.hpp"

namespace korvane::test::raw_h2 {

inline constexpr std::string_view kPrefaceMagic = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// One frame: the nine-byte head, then the payload.
inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const auto length = static_cast<std::uint32_t>(payload.size());
  out += static_cast<char>(length >> 16);
  out += static_cast<char>(length >> 8);
  out += static_cast<char>(length);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0x7f);
  out.append(payload);
  return out;
}

// The client preface with an empty SETTINGS frame.
inline std::string preface() { return std::string(kPrefaceMagic) + frame(NGHTTP2_SETTINGS, 0, 0, ""); }

// An HPACK integer with an N-bit prefix; `high` holds the bits above the prefix.
inline std::string hpack_int(std::uint8_t high, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  std::string out;
  if (value < max) {
    out += static_cast<char>(high | value);
    return out;
  }
  out += static_cast<char>(high | max);
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field with a new name, plain strings; `indexed` adds it to the
// decoder's dynamic table, where the next 0xbe refers to it.
inline std::string hpack_literal(std::string_view name, std::string_view value, bool indexed = false) {
  std::string out(1, static_cast<char>(indexed ? 0x40 : 0x00));
  out += hpack_int(0, 7, name.size());
  out.append(name);
  out += hpack_int(0, 7, value.size());
  out.append(value);
  return out;
}

// The pseudo-header fields of a request, then the given fields.
inline std::string request_block(std::string_view method, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  std::string out = hpack_literal(":method", method) + hpack_literal(":scheme", "http") +
                    hpack_literal(":authority", "127.0.0.1") + hpack_literal(":path", path);
  for (const auto& [name, value] : fields) out += hpack_literal(name, value);
  return out;
}

inline std::string headers(std::uint32_t stream, std::string_view block, bool end_stream) {
  const std::uint8_t flags = NGHTTP2_FLAG_END_HEADERS | (end_stream ? NGHTTP2_FLAG_END_STREAM : 0);
  return frame(NGHTTP2_HEADERS, flags, stream, block);
}

// DATA frames of at most 16 KiB carrying `body`; the last ends the stream if asked.
inline std::string data(std::uint32_t stream, std::string_view body, bool end_stream) {
  std::string out;
  do {
    const auto piece = body.substr(0, 16384);
    body.remove_prefix(piece.size());
    const bool last = body.empty();
    out += frame(NGHTTP2_DATA, last && end_stream ? NGHTTP2_FLAG_END_STREAM : 0, stream, piece);
  } while (!body.empty());
  return out;
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  for (int shift = 24; shift >= 0; shift -= 8) payload += static_cast<char>((code >> shift) & 0xff);
  return frame(NGHTTP2_RST_STREAM, 0, stream, payload);
}

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

// How the server answered one stream.
struct Answer {
  int status = 0;             // 0: no response head
  std::string body;
  std::optional<std::uint32_t> reset;  // the RST_STREAM code, if it reset the stream
  bool connection_ended = false;       // closed, or nothing came within the limit
};

class Client {
 public:
  Client(SocketAddr addr, std::chrono::milliseconds read_limit = std::chrono::seconds(5)) {
    nghttp2_hd_inflate_new(&inflater_);
    fd_ = ::socket(addr.protocol().family(), SOCK_STREAM, 0);
    set_read_limit(read_limit);
    connected_ = ::connect(fd_, addr.data(), static_cast<socklen_t>(addr.size())) == 0;
  }
  // The other side of a connection accepted elsewhere, whose preface has been
  // read: a hand-driven server, which reads and writes frames the same way
  // (send_data then keeps within the credit the client has given). Takes the
  // descriptor over.
  Client(int accepted, std::chrono::milliseconds read_limit) : fd_(accepted), connected_(accepted >= 0) {
    nghttp2_hd_inflate_new(&inflater_);
    set_read_limit(read_limit);
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
    nghttp2_hd_inflate_del(inflater_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const noexcept { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Sends `body` on `stream` as an honest client does: in DATA frames within
  // the flow-control credit the server has given, reading its frames while
  // there is none. The server's stream window is `stream_window` (from its
  // SETTINGS, which the client has acknowledged); the connection's starts at
  // the protocol's 65,535 bytes. False when no credit comes within the read
  // limit.
  bool send_data(std::uint32_t stream, std::string_view body, bool end_stream, std::int64_t stream_window) {
    do {
      const std::int64_t credit = std::min(stream_window + granted_[stream] - sent_[stream], connection_credit());
      const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(credit, 0, 16384));
      if (n == 0 && !body.empty()) {
        if (!read_one()) return false;
        continue;
      }
      const auto piece = body.substr(0, n);
      body.remove_prefix(piece.size());
      const bool last = body.empty() && end_stream;
      if (!send(frame(NGHTTP2_DATA, last ? NGHTTP2_FLAG_END_STREAM : 0, stream, piece))) return false;
      sent_[stream] += static_cast<std::int64_t>(piece.size());
      sent_[0] += static_cast<std::int64_t>(piece.size());
    } while (!body.empty());
    return true;
  }

  // What the client may still send on the connection, by the DATA it sent
  // through send_data or counted by count_sent, and the WINDOW_UPDATE frames
  // it has read.
  std::int64_t connection_credit() { return 65535 + granted_[0] - sent_[0]; }
  // Counts DATA payload sent by hand (through send) on `stream` against the credit.
  void count_sent(std::uint32_t stream, std::size_t bytes) {
    sent_[stream] += static_cast<std::int64_t>(bytes);
    sent_[0] += static_cast<std::int64_t>(bytes);
  }

  // Sends a PING and reads until it is acknowledged: the server has then
  // dealt with everything sent before it.
  bool round_trip() {
    const std::string opaque = "roundtrp";
    if (!send(frame(NGHTTP2_PING, 0, 0, opaque))) return false;
    for (;;) {
      auto next = read_frame();
      if (!next) return false;
      if (next->type == NGHTTP2_PING && (next->flags & NGHTTP2_FLAG_ACK) != 0 && next->payload == opaque) return true;
      file(std::move(*next));
    }
  }

  // The next frame; nothing once the server has closed or the read limit passed.
  std::optional<Frame> read_frame() {
    std::string head;
    if (!read_exact(head, 9)) return std::nullopt;
    Frame out;
    const auto byte = [&head](int i) { return static_cast<std::uint8_t>(head[static_cast<std::size_t>(i)]); };
    const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
    out.type = byte(3);
    out.flags = byte(4);
    out.stream = ((std::uint32_t{byte(5)} & 0x7f) << 24) | (std::uint32_t{byte(6)} << 16) |
                 (std::uint32_t{byte(7)} << 8) | byte(8);
    if (!read_exact(out.payload, length)) return std::nullopt;
    if (out.type == NGHTTP2_HEADERS) decode(out);
    if (out.type == NGHTTP2_WINDOW_UPDATE && out.payload.size() == 4) {
      std::uint32_t increment = 0;
      for (const char c : out.payload) increment = (increment << 8) | static_cast<std::uint8_t>(c);
      granted_[out.stream] += increment & 0x7fffffffu;
    }
    return out;
  }

  // Reads until the stream has ended or was reset, or the connection has.
  Answer answer(std::uint32_t stream) {
    while (!done_.contains(stream) && read_one()) {
    }
    return answers_[stream];
  }

  // The answer of whichever stream ends first, with its stream id (0 when
  // the connection ends first).
  std::pair<std::uint32_t, Answer> first_answer() {
    while (done_.empty() && read_one()) {
    }
    if (done_.empty()) {
      Answer none;
      none.connection_ended = true;
      return {0, std::move(none)};
    }
    const auto stream = *done_.begin();
    done_.erase(done_.begin());
    auto answer = std::move(answers_[stream]);
    answers_.erase(stream);
    return {stream, std::move(answer)};
  }

  // True when the server closes the connection within the read limit.
  bool closed_by_server() {
    char buffer[4096];
    for (;;) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
    }
  }

 private:
  void set_read_limit(std::chrono::milliseconds read_limit) {
    timeval limit{};
    limit.tv_sec = read_limit.count() / 1000;
    limit.tv_usec = static_cast<suseconds_t>((read_limit.count() % 1000) * 1000);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  // Files the next frame under its stream; false once the connection has ended.
  bool read_one() {
    auto next = read_frame();
    if (!next) {
      for (auto& [id, answer] : answers_) answer.connection_ended = true;
      return false;
    }
    file(std::move(*next));
    return true;
  }

  void file(Frame next) {
    // Frames of the connection, and whatever follows the end of a stream.
    if (next.stream == 0 || ended_.contains(next.stream)) return;
    auto& answer = answers_[next.stream];
    if (next.type == NGHTTP2_HEADERS) answer.status = last_status_;
    if (next.type == NGHTTP2_DATA) answer.body += next.payload;
    if (next.type == NGHTTP2_RST_STREAM) {
      std::uint32_t code = 0;
      for (const char c : next.payload) code = (code << 8) | static_cast<std::uint8_t>(c);
      answer.reset = code;
      finish(next.stream);
    }
    if ((next.type == NGHTTP2_HEADERS || next.type == NGHTTP2_DATA) && (next.flags & NGHTTP2_FLAG_END_STREAM)) {
      finish(next.stream);
    }
  }

  void finish(std::uint32_t stream) {
    done_.insert(stream);
    ended_.insert(stream);
  }

  bool read_exact(std::string& out, std::size_t length) {
    out.resize(length);
    std::size_t got = 0;
    while (got < length) {
      const auto n = ::recv(fd_, out.data() + got, length - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Runs the block through the decoder, whose table the server's encoder
  // keeps in step with; remembers ":status". Assumes no padding or priority.
  void decode(const Frame& frame) {
    last_status_ = 0;
    const auto* in = reinterpret_cast<const std::uint8_t*>(frame.payload.data());
    std::size_t left = frame.payload.size();
    for (;;) {
      nghttp2_nv nv{};
      int flags = 0;
      const auto used = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, in, left, 1);
      if (used < 0) return;
      in += used;
      left -= static_cast<std::size_t>(used);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
        if (name == ":status") {
          last_status_ = std::stoi(std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen));
        }
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        return;
      }
      if (left == 0 && (flags & NGHTTP2_HD_INFLATE_EMIT) == 0) return;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
  int last_status_ = 0;
  std::map<std::uint32_t, Answer> answers_;
  std::set<std::uint32_t> done_;   // ended, answer not handed out by first_answer
  std::set<std::uint32_t> ended_;  // ended at all
  // Flow control, per stream and for the connection (stream 0).
  std::map<std::uint32_t, std::int64_t> granted_;
  std::map<std::uint32_t, std::int64_t> sent_;
};

}  // namespace korvane::test::raw_h2
