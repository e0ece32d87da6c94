/*
 * Tests for actor messages and what travels with them: StopReason text and record forms, packed
 * termination notices, how strictly JSON payloads parse and which numbers each target type
 * refuses, stream messages that refuse parsing and hand out their items, Responder delivery
 * whatever the asker did, and large payloads returning to the buffer pool. Each test builds
 * Message values directly through single, pack or from_channel and checks the exact display text
 * or bytes that come out.
 */
#include "core/actor/message.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/actor/envelope.hpp"
#include "core/buffer_pool.hpp"
#include "support/async.hpp"

namespace korvane::actor {
namespace {

using test::run;

TEST(StopReason, DisplayAndRecordForms) {
  struct Case {
    StopReason reason;
    std::string display;
    Bytes record;
  };
  // One case per StopReason kind, giving the text display() returns and the exact bytes
  // write_record produces.
  const std::vector<Case> cases{
      {StopReason::normal(), "Normal", {0, 0, 0, 0}},
      {StopReason::failed("boom"), "Failed: boom", {1, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 'b', 'o', 'o', 'm'}},
      {StopReason::killed(), "Killed", {2, 0, 0, 0}},
      {StopReason::system_shutdown(), "SystemShutdown", {3, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason.display(), c.display);
    // A fresh writer for each case, so each record is compared on its own and not appended to the
    // one before.
    RecordWriter w;
    c.reason.write_record(w);
    EXPECT_EQ(w.data(), c.record) << c.display;
  }
}

TEST(Message, PackedTerminationNoticeIsTheIdThenTheReasonTypedByTheirNames) {
  const ActorId id(make_u128(0x0102030405060708ull, 0x090a0b0c0d0e0f10ull));
  // pack takes the id and the reason together and returns a result that must be checked before its
  // message is read.
  auto packed = Message::pack({id, StopReason::failed("boom")});
  ASSERT_TRUE(packed.ok());
  EXPECT_EQ(packed->msg_type(),
            "(korvane_actor::actor::traits::ActorId, korvane_actor::actor::traits::StopReason)");
  // The length is checked on its own, so a change in the type string is also reported as a count.
  EXPECT_EQ(packed->msg_type().size(), 81u);
  // The first sixteen bytes are the id; the remaining sixteen equal the Failed("boom") record in
  // the StopReason test, so the reason is written after the id with the same record form.
  Bytes expected{0x10, 0x0f, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                 1,    0,    0,    0,    4,    0,    0,    0,    0,    0,    0,    0,    'b',  'o',  'o',  'm'};
  EXPECT_EQ(packed->data(), expected);
}

TEST(Message, ParseAcceptsOneJsonValueWithTrailingWhitespaceOnly) {
  struct Case {
    std::string payload;
    bool ok;
  };
  // Whitespace after the single value is accepted; any other trailing byte, a second value, an
  // empty payload or an unfinished value is refused.
  const std::vector<Case> cases{
      {"{}", true}, {"{}\n  \t\r", true}, {" {\"a\": 1} ", true},
      {"{}x", false}, {"", false}, {"{} {}", false}, {"{", false},
  };
  for (const auto& c : cases) {
    auto parsed = Message::single("t", to_bytes(c.payload)).parse_json();
    EXPECT_EQ(parsed.ok(), c.ok) << c.payload;
    if (!parsed.ok()) {
      // Every refusal has the same error kind, whatever made the payload fail.
      EXPECT_TRUE(parsed.error().is(RuntimeErrorKind::SerializationError)) << c.payload;
    }
  }
  auto typed = Message::single("t", to_bytes(R"({"a": 1, "b": 2})")).parse<std::map<std::string, int>>();
  ASSERT_TRUE(typed.ok());
  EXPECT_EQ(typed->at("b"), 2);
  // A value of the wrong JSON type for the target also fails as a serialization error, not only
  // malformed text.
  auto mismatch = Message::single("t", to_bytes(R"({"a": "x"})")).parse<std::map<std::string, int>>();
  ASSERT_FALSE(mismatch.ok());
  EXPECT_TRUE(mismatch.error().is(RuntimeErrorKind::SerializationError));
}

// Returns "ok" or the full error text, so each expectation below compares one exact string.
template <class T>
std::string parse_failure(std::string_view payload) {
  auto parsed = Message::single("t", to_bytes(payload)).parse<T>();
  return parsed.ok() ? std::string("ok") : parsed.error().display();
}

TEST(Message, ParsingRefusesNumbersTheTargetCannotHold) {
  // Each refusal below ends with the offending number as the parser formatted it.
  const std::string out_of_range = "Runtime error: Serialization error: number out of range for its target: ";
  using IntMap = std::map<std::string, int>;
  // Numbers too large for an integer appear in exponent form, here 5.555555555555556e+19.
  EXPECT_EQ(parse_failure<IntMap>(R"({"":55555555555555555550})"), out_of_range + "5.555555555555556e+19");
  EXPECT_EQ(parse_failure<IntMap>(R"({"a":2147483648})"), out_of_range + "2147483648");
  EXPECT_EQ(parse_failure<IntMap>(R"({"a":-2147483649})"), out_of_range + "-2147483649");
  // An integer target refuses a fraction such as 1.5, while 3.0 on the next line is accepted as a
  // whole value.
  EXPECT_EQ(parse_failure<IntMap>(R"({"a":1.5})"), out_of_range + "1.5");
  // Both int bounds are inclusive: 2147483647 and -2147483648 pass, one past either fails.
  EXPECT_EQ(parse_failure<IntMap>(R"({"a":2147483647,"b":-2147483648,"c":3.0})"), "ok");
  EXPECT_EQ(parse_failure<std::vector<std::uint8_t>>("[0, 255, 256]"), out_of_range + "256");
  EXPECT_EQ(parse_failure<std::vector<std::uint64_t>>("[-1]"), out_of_range + "-1");
  EXPECT_EQ(parse_failure<std::vector<std::uint64_t>>("[18446744073709551615]"), "ok");
  // One past the largest uint64, which the line before accepts, is refused.
  EXPECT_EQ(parse_failure<std::uint64_t>("18446744073709551616"), out_of_range + "1.8446744073709552e+19");
  EXPECT_EQ(parse_failure<std::int64_t>("9.3e18"), out_of_range + "9.3e+18");
  // An optional target checks the range of the type inside it, while null is accepted as empty.
  EXPECT_EQ(parse_failure<std::optional<short>>("70000"), out_of_range + "70000");
  EXPECT_EQ(parse_failure<std::optional<short>>("null"), "ok");
  // A float target refuses 1e39 but takes 3.4e38.
  EXPECT_EQ(parse_failure<float>("1e39"), out_of_range + "1e+39");
  EXPECT_EQ(parse_failure<float>("3.4e38"), "ok");
  EXPECT_EQ(parse_failure<double>("1e308"), "ok");

  auto values = Message::single("t", to_bytes(R"({"a":[1,-2],"b":[]})")).parse<std::map<std::string, std::vector<long>>>();
  ASSERT_TRUE(values.ok());
  EXPECT_EQ(values->at("a"), (std::vector<long>{1, -2}));
  // A shape mismatch, an array where a map is expected, reports the JSON library's type_error
  // message, checked only as a prefix.
  EXPECT_EQ(parse_failure<IntMap>("[1]").rfind("Runtime error: Serialization error: [json.exception.type_error", 0), 0u);
}

TEST(Message, AStreamCannotBeParsedAndYieldsItsItemsInOrder) {
  // A capacity of 4 lets the two try_sends below succeed without waiting.
  auto [tx, rx] = std::move(runtime::channel<StreamItem>(4).value());
  auto stream = Message::from_channel("chunks", std::move(rx));
  ASSERT_TRUE(stream.is_stream());
  EXPECT_EQ(stream.msg_type(), "chunks");
  EXPECT_TRUE(stream.data().empty());
  auto parsed = stream.parse_json();
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().display(), "Runtime error: Cannot parse stream message");

  // A false result from try_send means the item was queued.
  ASSERT_FALSE(tx.try_send(Message::single("a", to_bytes("1"))));
  ASSERT_FALSE(tx.try_send(RuntimeError::other("bad item")));
  { auto gone = std::move(tx); }
  auto seen = run([](Message stream) -> runtime::Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Each item is a result: a message, or an error that is passed along as an item.
    while (auto item = co_await stream.as_stream()->items.recv()) {
      seen.push_back(item->ok() ? item->value().msg_type() : item->error().display());
    }
    co_return seen;
  }(std::move(stream)));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "Runtime error: bad item"}));
}

TEST(Responder, NeverFailsNorWaitsWhateverTheAskerDid) {
  // Without a channel the result is dropped.
  Responder().send(Message::single("x", {}));

  // The asker gave up.
  auto [tx, rx] = runtime::oneshot<Result<Message>>();
  { auto gone = std::move(rx); }
  // The receiver is already gone, so the result has nowhere to go and is dropped without an error.
  Responder(std::move(tx)).send(Message::single("x", {}));

  // The asker waits: it gets the result unchanged.
  auto [tx2, rx2] = runtime::oneshot<Result<Message>>();
  Responder responder(std::move(tx2));
  EXPECT_TRUE(responder.has_channel());
  // send consumes the responder, hence the move.
  std::move(responder).send(Message::single("", {}));
  auto got = run(rx2.recv());
  ASSERT_TRUE(got && got->ok());
  EXPECT_EQ(got->value().msg_type(), "");
  EXPECT_TRUE(got->value().data().empty());
}

TEST(Message, ALargePayloadGoesBackToTheBufferPoolWhenTheMessageIsDropped) {
  const std::size_t before = pooled_buffer_bytes();
  {
    Message small = Message::single("t", Bytes(1024, 's'));
    // A payload of exactly kPooledBufferMin bytes is returned to the pool; the 1024-byte one adds
    // nothing, since the pool must grow by exactly that one size.
    Message large = Message::single("t", Bytes(kPooledBufferMin, 'l'));
    // After the move only one message owns the large buffer, so it is returned once, not twice.
    Message moved = std::move(large);
  }
  EXPECT_EQ(pooled_buffer_bytes(), before + kPooledBufferMin);
}

}  // namespace
}  // namespace korvane::actor
