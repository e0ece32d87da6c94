// Consistent hashing: the hash, routing keys and ring selection.
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/policies/consistent_hash.hpp"
#include "test_worker.hpp"

namespace korvane::policies {
namespace {

using testing::as_test;
using testing::worker;

TEST(ConsistentHashFunction, KnownValues) {
  // MurmurHash64A, seed 0xF9F198EF: empty, a tail only, one block, block + tail, multi-byte text.
  struct Case {
    std::string_view input;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"", 0x4d408de62dee109aULL},         {"a", 0x3d6961c699914c7bULL},
      {"abcdefgh", 0xeb598d6af4ac8ab4ULL}, {"abcdefghi", 0xa1a067daf8191d25ULL},
      {"request:", 0x8c010f980365af20ULL}, {"h\xC3\xA9llo", 0xa19837b17050aab1ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsistentHashPolicy::hash(c.input), c.expected) << c.input;
}

TEST(ConsistentHashKeys, FromHeaders) {
  struct Case {
    Headers headers;
    std::string expected;
  };
  const Case cases[] = {
      {{{"x-user-id", ""}, {"x-tenant-id", "t1"}}, "header:x-tenant-id:t1"},
      {{{"x-trace-id", "tr"}, {"x-session-id", "s"}}, "header:x-session-id:s"},
      {{{"x-correlation-id", "c"}, {"x-request-id", "r"}}, "header:x-request-id:r"},
      {{{"X-Session-Id", "caps"}}, "request:text"},
      {{{"other", "o"}}, "request:text"},
      {{}, "request:text"},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsistentHashPolicy::routing_key("text", &c.headers), c.expected);
  EXPECT_EQ(ConsistentHashPolicy::routing_key("text", nullptr), "request:text");
  Headers trace{{"x-trace-id", "abc"}};
  EXPECT_EQ(ConsistentHashPolicy::routing_key(std::nullopt, &trace), "header:x-trace-id:abc");
}

TEST(ConsistentHashKeys, FromText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string hundred(100, 'x');
  const std::string hundred_one(101, 'x');
  const Case cases[] = {
      {R"({"session_params": {"session_id": "s1"}, "user": "u9"})", "session:s1"},
      {R"({"session_params": {"other": 1}, "user": "u9"})", "user:u9"},
      {R"({'session_params' : {'session_id': 's2'}})", "session:s2"},
      // The double-quoted form is not followed by a colon, the single-quoted one is.
      {R"("session_params" x 'session_params': {"session_id": "s3"})", "session:s3"},
      // Nested object: the closing brace at depth 1 ends it; quotes are not special.
      {R"({"session_params": {"a": {"b": "}"}, "session_id": "deep"}, "user": "u"})", "user:u"},
      {R"({"session_params": {"a": {"b": 1}}, "session_id": "outer"})", "session:outer"},
      {R"("session_params": no object, "user_id": 4)", "user:4"},
      {R"("session_params": {"session_id": "never closed")", "session:never closed"},
      {"{'user': 'bob'}", "user:bob"},
      {"user: bob, x", "user:bob"},
      {R"({"username": "zed", "user_id": 7})", "user:7"},
      {R"({"user": ""})", "user:"},
      {R"({"session_id": "abc"})", "session:abc"},
      {"\"user\"\u3000:\u00A0\"spaced\"", "user:spaced"},
      {"user:\nname", "user:name"},
      {"user:]", "request:user:]"},
      {R"({"user": "unterminated)", "request:{\"user\": \"unterminated"},
      {"plain request", "request:plain request"},
      {"", "request:"},
      {hundred, "request:" + hundred},
      {hundred_one, fmt::format("request_hash:{:016x}", ConsistentHashPolicy::hash(hundred_one))},
  };
  for (const Case& c : cases) EXPECT_EQ(ConsistentHashPolicy::routing_key(c.text, nullptr), c.expected) << c.text;
  EXPECT_EQ(ConsistentHashPolicy::routing_key(std::nullopt, nullptr), "request:");
  EXPECT_EQ(ConsistentHashPolicy::routing_key(hundred_one, nullptr).size(), std::string("request_hash:").size() + 16);
}

TEST(ConsistentHashKeys, FieldValueRules) {
  struct Case {
    std::string_view text;
    std::string_view field;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {R"("user": "a b")", "user", "a b"},
      {"'user': \"dq\"", "user", "dq"},
      {"user : v}", "user", "v"},
      {"user:", "user", std::nullopt},
      {"user: ,", "user", std::nullopt},
      // Only the first occurrence of each pattern counts.
      {"user x user: late", "user", std::nullopt},
      {R"("user" x, user: bare)", "user", std::nullopt},
      {R"("user": 'mixed")", "user", std::nullopt},
      {"user:\ttabbed", "user", "tabbed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsistentHashPolicy::extract_field_value(c.text, c.field), c.expected) << c.text;
  }
}

std::vector<WorkerHandle> four_workers() {
  return {worker("http://w0:8000"), worker("http://w1:8000"), worker("http://w2:8000"), worker("http://w3:8000")};
}

TEST(ConsistentHashSelection, SameKeySameWorker) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  Headers headers{{"x-session-id", "session-42"}};
  auto first = policy.select_worker_with_headers(list, "ignored", &headers);
  ASSERT_TRUE(first);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(policy.select_worker_with_headers(list, "other text", &headers), first);
  // The same key through the text.
  EXPECT_EQ(policy.select_worker(list, "absent"), policy.select_worker(list, "absent"));
  // Absent and empty texts both use the key "request:".
  EXPECT_EQ(policy.select_worker(list, std::nullopt), policy.select_worker(list, ""));
}

TEST(ConsistentHashSelection, KeysSpreadOverWorkers) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  std::set<std::size_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(*policy.select_worker(list, "key-" + std::to_string(i)));
  EXPECT_EQ(seen.size(), 4u);
}

TEST(ConsistentHashSelection, UnhealthyTargetFallsBackToFirstAvailable) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  // Find a text whose worker is not the first available one (w1 once w0 is down).
  as_test(list[0]).set_healthy(false);
  std::string text;
  std::size_t target = 0;
  for (int i = 0; i < 100; ++i) {
    text = "k" + std::to_string(i);
    target = *policy.select_worker(list, text);
    if (target == 3) break;
  }
  ASSERT_EQ(target, 3u);
  as_test(list[3]).set_healthy(false);
  EXPECT_EQ(policy.select_worker(list, text), 1u);
  as_test(list[3]).set_healthy(true);
  EXPECT_EQ(policy.select_worker(list, text), 3u);
}

TEST(ConsistentHashSelection, DuplicateUrlsGoToTheFirst) {
  ConsistentHashPolicy policy;
  std::vector<WorkerHandle> list{worker("same"), worker("same")};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(policy.select_worker(list, "k" + std::to_string(i)), 0u);
  as_test(list[0]).set_healthy(false);
  EXPECT_EQ(policy.select_worker(list, "k1"), 1u);
}

TEST(ConsistentHashSelection, RingFollowsTheUrlList) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  std::vector<std::optional<std::size_t>> before;
  for (int i = 0; i < 50; ++i) before.push_back(policy.select_worker(list, "k" + std::to_string(i)));

  // Same urls in another order: the same urls are chosen, at their new positions.
  std::vector<WorkerHandle> reversed(list.rbegin(), list.rend());
  for (int i = 0; i < 50; ++i) {
    auto pos = policy.select_worker(reversed, "k" + std::to_string(i));
    ASSERT_TRUE(pos);
    EXPECT_EQ(reversed[*pos]->url(), list[*before[i]]->url());
  }

  // Dropping one worker moves only the keys it owned.
  std::vector<WorkerHandle> fewer(list.begin(), list.begin() + 3);
  for (int i = 0; i < 50; ++i) {
    auto pos = policy.select_worker(fewer, "k" + std::to_string(i));
    if (*before[i] != 3) {
      EXPECT_EQ(pos, before[i]);
    }
  }
}

// One worker's address replaced by a new one, the count unchanged: the ring
// is rebuilt, so keys move to the new worker as a policy that never saw the
// old address would send them, and the old address owns nothing any more.
TEST(ConsistentHashSelection, ReplacedAddressTakesOverKeysAtTheSameCount) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  constexpr int kKeys = 400;
  auto key = [](int i) { return "key-" + std::to_string(i); };
  for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(policy.select_worker(list, key(i)));

  std::vector<WorkerHandle> replaced = list;
  replaced[2] = worker("http://w9:8000");
  ConsistentHashPolicy fresh;
  int moved_to_new = 0;
  for (int i = 0; i < kKeys; ++i) {
    auto pos = policy.select_worker(replaced, key(i));
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos, fresh.select_worker(replaced, key(i))) << key(i);
    if (*pos == 2) ++moved_to_new;
  }
  // A quarter of the keys, give or take; none at all would mean the old ring.
  EXPECT_GT(moved_to_new, kKeys / 8);
  EXPECT_NE(policy.debug_string().find("http://w9:8000"), std::string::npos);
  EXPECT_EQ(policy.debug_string().find("http://w2:8000"), std::string::npos);
}

TEST(ConsistentHashSelection, ResetClearsTheRing) {
  ConsistentHashPolicy policy;
  auto list = four_workers();
  auto chosen = policy.select_worker(list, "k");
  EXPECT_NE(policy.debug_string().find("640 points"), std::string::npos);
  policy.reset();
  EXPECT_NE(policy.debug_string().find("hash_ring: 0 points, ring_urls: []"), std::string::npos);
  EXPECT_EQ(policy.select_worker(list, "k"), chosen);
}

}  // namespace
}  // namespace korvane::policies
