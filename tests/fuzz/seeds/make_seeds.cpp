// Writes the seed corpus of every fuzz target from real encodings:
//   korvane_fuzz_seeds <corpus dir>   fills <corpus dir>/<target>/<name>
// The files are committed; run this again when an encoding changes.
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cluster/gossip_message.hpp"
#include "core/cluster/head_bodies.hpp"
#include "core/record.hpp"
#include "core/transport/http2/stream.hpp"
#include "core/zerocopy.hpp"

namespace {

using namespace korvane;
using namespace korvane::cluster;
namespace fs = std::filesystem;

fs::path root;

// Creates the target's directory on demand and writes the bytes in binary mode, so they land on
// disk unchanged; a seed of the same name is replaced, since the stream opens truncating.
void put(const std::string& target, const std::string& name, ByteView bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Writes the characters of the text only, with no terminating zero, because the headers and JSON
// targets read the whole file as the value.
void put(const std::string& target, const std::string& name, std::string_view text) {
  put(target, name, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}
// The head bytes become the choice bytes a target takes first through Input::byte: the op count
// and op codes for record, the body kind for head_bodies, the close mode for http2_server.
Bytes prefixed(std::initializer_list<std::uint8_t> head, ByteView rest) {
  Bytes out(head);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

SocketAddr addr(const char* text) { return *parse_socket_addr(text); }
ActorPath path(const char* text) { return ActorPath::parse(text).value(); }

// Only the id changes with n, which is enough to make node(1) and node(2) two distinct entries in
// a partial view.
ClusterNode node(int n) { return ClusterNode{NodeId(make_u128(n, 7)), addr("10.0.0.1:7000"), NodeStatus::PFail, 3, 99}; }
// The metadata map is left empty, so the record target can hold a member to its exact-bytes
// property when it reads one through op 18.
MemberInfo member(int n) {
  return MemberInfo{NodeId(make_u128(0, n)), addr("127.0.0.1:9000"), addr("[::1]:9001"), MemberStatus::Suspect, 4, {}};
}
// A second node is added to instance_nodes so that an encoding holds a hash set of two entries,
// the case the targets compare by size rather than by bytes.
NamedActorInfo named() {
  auto info = NamedActorInfo::with_full_instance(path("svc/echo"),
                                                 NamedActorInstance{NodeId(1), ActorId(7), {{"k", "v"}, {"r", "ü"}}});
  info.instance_nodes.insert(NodeId(2));
  return info;
}

template <class T>
Bytes record_of(const T& value) {
  RecordWriter w;
  value.write_record(w);
  return std::move(w).take();
}

// Op codes trace through step in the record target: 14 reads an ActorId; 18 gives (18 / 20) % 2 ==
// 0 and reads a MemberInfo; 38 gives 38 % 20 == 18 and (38 / 20) % 2 == 1, so it reads a
// NamedActorInstance; 19 falls to the default NamedActorInfo read.
void record_seeds() {
  // The program: a count, then op codes (op % 20 picks the read).
  put("record", "actor-id", prefixed({1, 14}, record_of(actor::ActorId(make_u128(1, 2)))));
  put("record", "path", prefixed({1, 15}, record_of(path("services/echo"))));
  put("record", "cluster-node", prefixed({1, 16}, record_of(node(1))));
  put("record", "failure", prefixed({1, 17}, record_of(FailureInfo{NodeId(1), NodeStatus::Fail, 9, NodeId(2)})));
  put("record", "member", prefixed({1, 18}, record_of(member(3))));
  put("record", "instance",
      prefixed({1, 38}, record_of(NamedActorInstance{NodeId(1), ActorId(2), {{"a", "1"}, {"b", "2"}}})));
  put("record", "named-info", prefixed({1, 19}, record_of(named())));
  RecordWriter w;
  w.u8(1);
  w.u16(2);
  w.u32(3);
  w.u64(4);
  w.i64(-5);
  w.u128(make_u128(6, 7));
  w.boolean(true);
  w.f64(0.5);
  w.count(2);
  w.variant(1);
  w.present(true);
  w.string("text ü");
  w.bytes(to_bytes("raw"));
  w.socket_addr(addr("[2001:db8::1]:80"));
  // A count of 14 runs every write above in order: ops 0 to 7 are the fixed-width reads; 28 is
  // count with min_item 1 + (28 / 20) % 32 = 2; 29 is variant with bound 1 + (29 / 20) % 8 = 2, so
  // the written 1 stays under it; 10 to 13 follow.
  put("record", "primitives", prefixed({14, 0, 1, 2, 3, 4, 5, 6, 7, 28, 29, 10, 11, 12, 13}, w.data()));
}

void frame_seeds() {
  using transport::http2::StreamFrame;
  Bytes body;
  // The four frames are concatenated into one body, covering a frame with empty type and data, an
  // error frame with non-ASCII text and the end frame.
  for (const auto& frame : {StreamFrame::data_frame("Greeting", to_bytes("hello"), "Default"),
                            StreamFrame::data_frame("", to_bytes(""), "Default"),
                            StreamFrame::error_frame("Failed: boom ü"), StreamFrame::end_frame()}) {
    const Bytes one = frame.to_binary().value();
    body.insert(body.end(), one.begin(), one.end());
  }
  put("stream_frame", "four-frames", prefixed({3}, body));
  put("stream_frame", "one-frame",
      prefixed({9}, StreamFrame::data_frame("T", Bytes(300, 0xab), "D").to_binary().value()));
  // Dropping the last three bytes leaves the final frame incomplete.
  put("stream_frame", "cut", prefixed({1}, ByteView(body).first(body.size() - 3)));
}

void text_seeds() {
  // The values vary the case of the mode and request type names, include "stream" for
  // is_stream_response and a value with a tab, and end with two traceparent-shaped values.
  for (const char* v : {"ask", "TELL", "Stream", "single", "stream", "my.Type\t1", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
                        "01-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-+1"}) {
    // std::hash values are not fixed by the standard, so file names may differ between standard
    // libraries; two values whose hashes agree modulo 100000 would write to one file.
    put("headers", std::string("value-") + std::to_string(std::hash<std::string_view>{}(v) % 100000), v);
  }
  for (const char* v : {"550e8400-e29b-41d4-a716-446655440000", "{550E8400-E29B-41D4-A716-446655440000}",
                        "urn:uuid:550e8400-e29b-41d4-a716-446655440000", "550e8400e29b41d4a716446655440000",
                        "services/echo", "/a/b/c/", "système/ünï/٣", "system/core", "127.0.0.1:8080", "[::1]:80",
                        "[fe80::1%2]:9000"}) {
    put("text_forms", std::string("text-") + std::to_string(std::hash<std::string_view>{}(v) % 100000), v);
  }
}

void json_seeds() {
  const char* requests[] = {
      R"({"type":"CreateActor","actor_type":"echo","name":"a1","params":{"x":[1,2,{"y":null}]},"public":false})",
      R"({"type":"StopActor","name":"a1"})",
      R"({"type":"ListActors"})",
      R"({"type":"GetActor","name":"services/echo"})",
      R"({"type":"GetMetrics"})",
      R"( {"type":"GetNodeInfo"} )",
      R"({"type":"HealthCheck"})",
      R"({"type":"Ping"})",
      R"({"type":"Extension","handler":"h","payload":[true,1.5e3,"\u00fc"]})",
      R"({"type":"Ping","type":"Ping"})",
  };
  // Files are numbered in array order, so the request with the repeated "type" key lands last, as
  // request-9.
  int i = 0;
  for (const char* r : requests) put("system_json", "request-" + std::to_string(i++), r);
  // Just past the nesting limit.
  put("system_json", "deep-payload",
      R"({"type":"Extension","handler":"h","payload":)" + std::string(520, '[') + std::string(520, ']') + "}");
}

// Ping carries the full view exchange, while Pong is default-constructed to give the smallest
// form. Each unregistered or failed message comes with and without an actor id, the optional tail
// the gossip target's trailing-bytes property depends on.
void gossip_seeds() {
  ViewExchange x;
  x.from = NodeId(make_u128(5, 6));
  x.current_epoch = 42;
  x.partial_view = {node(1), node(2)};
  x.failures = {FailureInfo{NodeId(1), NodeStatus::PFail, 3, NodeId(9)}};
  x.named_actors = std::vector<NamedActorInfo>{named()};
  Pong bare;
  const std::vector<std::pair<const char*, GossipMessage>> messages = {
      {"meet", Meet{NodeId(make_u128(1, 2)), addr("10.1.2.3:9"), 8}},
      {"ping", Ping{x}},
      {"pong-bare", bare},
      {"actor-registered", ActorRegistered{ActorId(3), NodeId(4), 0}},
      {"actor-unregistered", ActorUnregistered{ActorId(3)}},
      {"named-registered", NamedActorRegistered{path("a/b"), NodeId(4), ActorId(5), {{"x", "1"}}}},
      {"named-unregistered", NamedActorUnregistered{path("a/b"), NodeId(4)}},
      {"named-unregistered-actor", NamedActorUnregistered{path("a/b"), NodeId(4), ActorId(6)}},
      {"named-failed", NamedActorFailed{path("a/b"), NodeId(4), "Failed: boom"}},
      {"named-failed-actor", NamedActorFailed{path("a/b"), NodeId(4), "Failed: boom", ActorId(6)}},
  };
  // No prefix byte is added here, because the gossip target reads the whole input as the body.
  for (const auto& [name, m] : messages) put("gossip_message", name, encode_gossip(m));
}

void head_seeds() {
  const auto p = path("svc/echo");
  // Each prefix byte is the value the head_bodies target maps through kind % 8 to the same body
  // type, 0 to 7 in the order of its switch.
  put("head_bodies", "register", prefixed({0}, RegisterNodeRequest{NodeId(1), addr("127.0.0.1:9000")}.encode()));
  put("head_bodies", "heartbeat", prefixed({1}, HeartbeatRequest{NodeId(make_u128(1, 1))}.encode()));
  put("head_bodies", "actor", prefixed({2}, ActorLocation{ActorId(1), NodeId(2)}.encode()));
  put("head_bodies", "named-register",
      prefixed({3}, RegisterNamedActorRequest{p, NodeId(2), ActorId(3), {{"k", "v"}}}.encode()));
  put("head_bodies", "named-unregister", prefixed({4}, UnregisterNamedActorRequest{p, NodeId(2)}.encode()));
  put("head_bodies", "sync",
      prefixed({5}, SyncResponse{{member(1), member(2)}, {named()}, {{ActorId(1), NodeId(2)}}}.encode()));
  put("head_bodies", "members", prefixed({6}, encode_members({member(1)})));
  put("head_bodies", "named-actors", prefixed({7}, encode_named_actors({named()})));
}

// The full header sets every optional field, and its buffer lengths 5 and 3 match "hello" and
// "abc". The bare header has one empty buffer and leaves the optional fields unset.
void zerocopy_seeds() {
  zerocopy::Header full;
  full.buffer_count = 2;
  full.buffer_lengths = {5, 3};
  full.dtype = "float32";
  full.shape = std::vector<std::uint64_t>{2, 1};
  full.strides = std::vector<std::int64_t>{4, -4};
  full.transport = "inline";
  full.checksum = "none";
  const Bytes a = to_bytes("hello");
  const Bytes b = to_bytes("abc");
  const ByteView buffers[] = {a, b};
  put("zerocopy", "full", prefixed({5}, zerocopy::encode_single(zerocopy::encode_header(full), buffers)));
  zerocopy::Header bare;
  bare.buffer_count = 1;
  bare.buffer_lengths = {0};
  const ByteView empty[] = {ByteView()};
  put("zerocopy", "bare", prefixed({0}, zerocopy::encode_single(zerocopy::encode_header(bare), empty)));
}

// HTTP/2 as a client sends it, less the preface the harness adds: nghttp2's
// own client session encodes the requests.
struct Request {
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Serves the body to nghttp2 from the front, erasing what it copies, and sets EOF on the call that
// empties it. A 10-byte body read with length 4 returns 4, then 4, then 2 with EOF. source->ptr
// points at Request::body, so the request must stay alive until mem_send has drained the session.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* body = static_cast<std::string*>(source->ptr);
  const std::size_t n = std::min(length, body->size());
  std::memcpy(buf, body->data(), n);
  body->erase(0, n);
  if (body->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

Bytes client_bytes(std::vector<Request> requests) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, nullptr);
  // SETTINGS goes first, so the bytes after the preface begin as a real client connection does.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  for (auto& r : requests) {
    std::vector<nghttp2_nv> nv;
    for (auto& [k, v] : r.headers) {
      nv.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                    v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &r.body;
    provider.read_callback = read_body;
    // With a null data provider nghttp2 sets END_STREAM on HEADERS, so a GET sends no DATA frame.
    nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), r.body.empty() ? nullptr : &provider, nullptr);
  }
  Bytes out;
  for (;;) {
    const std::uint8_t* data = nullptr;
    // No send callback is set; mem_send hands out pending output chunk by chunk until it returns
    // 0, which means nothing is left to send.
    const auto n = nghttp2_session_mem_send(session, &data);
    if (n <= 0) break;
    out.insert(out.end(), data, data + n);
  }
  nghttp2_session_del(session);
  nghttp2_session_callbacks_del(callbacks);
  // The client magic nghttp2 emits is the 24 bytes of kPreface, which the http2_server harness
  // sends on its own.
  return Bytes(out.begin() + 24, out.end());  // without the preface
}

Request get(std::string p) {
  return {{{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(p)}}, ""};
}
// Extra headers are appended after the pseudo-headers, because HTTP/2 requires pseudo-headers to
// come first.
Request post(std::string p, std::vector<std::pair<std::string, std::string>> extra, std::string body) {
  Request r{{{":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", std::move(p)}},
            std::move(body)};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

void http2_seeds() {
  using transport::http2::StreamFrame;
  Bytes frames;
  for (const auto& f : {StreamFrame::data_frame("Item", to_bytes("one"), "D"), StreamFrame::end_frame()}) {
    const Bytes b = f.to_binary().value();
    frames.insert(frames.end(), b.begin(), b.end());
  }
  const std::string framed(frames.begin(), frames.end());
  const Bytes gossip = encode_gossip(Meet{NodeId(1), addr("127.0.0.1:9"), 1});
  struct Seed {
    const char* name;
    std::uint8_t mode;
    std::vector<Request> requests;
  };
  // The mode byte is 1 where the client should half-close at once, as in tell and missing, and 0
  // where it sends GOAWAY and lets the server finish. stream-ask sends encoded stream frames as
  // its body.
  const std::vector<Seed> seeds = {
      {"health", 0, {get("/health")}},
      {"operator-gets", 0, {get("/metrics"), get("/actors?all=true"), get("/cluster/members")}},
      {"ask-named", 0,
       {post("/named/services/echo", {{"x-message-mode", "ask"}, {"x-message-type", "Hello"}}, "payload")}},
      {"ask-system", 0, {post("/named/system/core", {{"x-message-type", "SystemRequest"}}, R"({"type":"ListActors"})")}},
      {"tell", 1, {post("/actors/services/echo", {{"x-message-mode", "tell"}, {"x-message-type", "T"}}, "x")}},
      {"stream-ask", 0,
       {post("/named/services/echo", {{"x-request-type", "stream"}, {"x-message-type", "S"}}, framed)}},
      {"gossip", 0, {post("/cluster/gossip", {}, std::string(gossip.begin(), gossip.end()))}},
      {"head-api", 0, {post("/cluster/head/heartbeat", {}, std::string(16, '\1'))}},
      {"missing", 1, {post("/actors/nobody", {}, "x"), get("/nowhere")}},
  };
  for (const auto& s : seeds) put("http2_server", s.name, prefixed({s.mode}, client_bytes(s.requests)));
}

}  // namespace

// Returns 2 without writing anything unless exactly one directory is given. Each seed function
// writes only its own target directories, so their order does not matter.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  root = argv[1];
  record_seeds();
  frame_seeds();
  text_seeds();
  json_seeds();
  gossip_seeds();
  head_seeds();
  zerocopy_seeds();
  http2_seeds();
  return 0;
}
