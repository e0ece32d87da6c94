/*
 * Checks TraceContext against traceparent headers of the form version-trace-span-flags.
 * from_traceparent reads the trace id, span id and hex flags, or refuses the text. to_traceparent
 * writes a context back, and fresh, child and fresh_traceparent make new ids.
 */
#include <gtest/gtest.h>

#include "core/tracing.hpp"

namespace korvane {
namespace {

constexpr const char* kTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr const char* kSpan = "b7ad6b7169203331";

TEST(TraceContextTest, ParsesTraceparent) {
  struct Case {
    std::string text;
    std::optional<int> flags;  // absent: refused
  };
  // Every case shares this middle, so only the leading version and the trailing flags vary; the
  // trace id has 32 characters and the span id 16.
  const std::string body = std::string("-") + kTrace + "-" + kSpan + "-";
  // Flags are read as two hex digits, so "0A" gives 10 and "+1" still gives 1. One or three
  // characters, non-hex text, a trailing field or a 31-character trace id are refused.
  const Case cases[] = {
      {"00" + body + "01", 1},
      {"ff" + body + "01", 1},  // the version is not examined
      {"00" + body + "0A", 10},
      {"00" + body + "+1", 1},
      {"00" + body + "1", std::nullopt},
      {"00" + body + "001", std::nullopt},
      {"00" + body + "zz", std::nullopt},
      {"00" + body + "01-x", std::nullopt},
      {"00-0af7651916cd43dd8448eb211c80319-" + std::string(kSpan) + "-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ctx = TraceContext::from_traceparent(c.text);
    ASSERT_EQ(ctx.has_value(), c.flags.has_value()) << c.text;
    if (!ctx) continue;
    EXPECT_EQ(ctx->trace_id, kTrace);
    EXPECT_EQ(ctx->span_id, kSpan);
    EXPECT_EQ(ctx->trace_flags, *c.flags);
    EXPECT_FALSE(ctx->trace_state.has_value());
  }
  const auto upper = TraceContext::from_traceparent("00" + body + "0A");
  // Flags are written back as lowercase hex, so 10 reads in from "0A" and comes out as "0a".
  EXPECT_EQ(upper->to_traceparent(), "00" + body + "0a");
}

TEST(TraceContextTest, IdsAreCopiedUnexamined) {
  const std::string odd(32, 'z');
  auto ctx = TraceContext::from_traceparent("00-" + odd + "-" + kSpan + "-01");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->trace_id, odd);
}

TEST(TraceContextTest, FreshAndChild) {
  const auto a = TraceContext::fresh();
  const auto b = TraceContext::fresh();
  EXPECT_NE(a.trace_id, b.trace_id);
  EXPECT_EQ(a.trace_id.size(), 32u);
  EXPECT_EQ(a.span_id.size(), 16u);
  EXPECT_EQ(a.trace_flags, 1);
  const std::string header = a.to_traceparent();
  // A written header is 2 + 1 + 32 + 1 + 16 + 1 + 2 = 55 characters, and a fresh context carries
  // flags 01.
  EXPECT_EQ(header.size(), 55u);
  EXPECT_EQ(header.substr(0, 3), "00-");
  EXPECT_EQ(header.substr(52), "-01");

  const auto child = a.child();
  EXPECT_EQ(child.trace_id, a.trace_id);
  EXPECT_EQ(child.trace_flags, a.trace_flags);
  EXPECT_NE(child.span_id, a.span_id);
  EXPECT_EQ(child.span_id.size(), 16u);
  EXPECT_FALSE(TraceContext::from_current().has_value());

  // Written directly, a fresh header reads back as a fresh context.
  const std::string direct = TraceContext::fresh_traceparent();
  const auto read = TraceContext::from_traceparent(direct);
  ASSERT_TRUE(read.has_value()) << direct;
  EXPECT_EQ(read->to_traceparent(), direct);
  EXPECT_EQ(read->trace_flags, 1);
  EXPECT_NE(TraceContext::fresh_traceparent().substr(3, 32), direct.substr(3, 32));
}

}  // namespace
}  // namespace korvane
