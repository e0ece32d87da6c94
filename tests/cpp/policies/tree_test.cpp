// The character prefix tree: insertion with splits, matching, eviction and
// tenant removal.
#include <pthread.h>

#include <gtest/gtest.h>

#include "core/policies/tree.hpp"
#include "core/policies/unicode.hpp"

namespace korvane::policies {
namespace {

// A clock the test moves by hand; every reading is the current value.
struct ManualClock {
  std::shared_ptr<u128> now = std::make_shared<u128>(1000);
  TreeClock fn() const {
    return [now = now] { return *now; };
  }
  void advance(u128 by = 1) { *now += by; }
};

using Counts = std::map<std::string, std::size_t>;

Counts counts(const Tree& tree) {
  auto used = tree.get_used_size_per_tenant();
  return Counts(used.begin(), used.end());
}

const TreeNodeSnapshot* child(const TreeNodeSnapshot& node, std::string_view text) {
  for (const auto& c : node.children)
    if (c.text == text) return &c;
  return nullptr;
}

std::vector<std::string> child_texts(const TreeNodeSnapshot& node) {
  std::vector<std::string> out;
  for (const auto& c : node.children) out.push_back(c.text);
  return out;
}

class TreeTest : public ::testing::Test {
 protected:
  ManualClock clock;
  Tree tree{clock.fn()};

  void insert(std::string_view text, std::string_view tenant) {
    clock.advance();
    tree.insert(text, tenant);
  }
};

TEST_F(TreeTest, InsertSplitsSharedEdges) {
  insert("hello", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 5}}));
  insert("help", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 6}}));

  auto root = tree.snapshot();
  EXPECT_EQ(root.text, "");
  ASSERT_EQ(child_texts(root), std::vector<std::string>{"hel"});
  EXPECT_EQ(child_texts(root.children[0]), (std::vector<std::string>{"lo", "p"}));
  // The middle node of the split got the tenant's newest time.
  EXPECT_EQ(root.children[0].tenants.at("A"), 1002u);
  EXPECT_EQ(child(root.children[0], "lo")->tenants.at("A"), 1001u);

  // Inserting a known text again costs nothing.
  insert("help", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 6}}));
}

TEST_F(TreeTest, SecondTenantIsChargedForSharedNodes) {
  insert("hello", "A");
  insert("hello", "B");
  EXPECT_EQ(counts(tree), (Counts{{"A", 5}, {"B", 5}}));
  auto node = tree.snapshot().children.at(0);
  EXPECT_EQ(node.tenants.size(), 2u);
  EXPECT_EQ(tree.prefix_match("hello"), std::make_pair(std::string("hello"), std::string("B")));

  // A split keeps both tenants on both halves, charged once.
  insert("hex", "B");
  EXPECT_EQ(counts(tree), (Counts{{"A", 5}, {"B", 6}}));
  auto root = tree.snapshot();
  auto& he = root.children.at(0);
  EXPECT_EQ(he.text, "he");
  EXPECT_EQ(he.tenants.size(), 2u);
  EXPECT_EQ(child(he, "llo")->tenants.size(), 2u);
  EXPECT_EQ(child(he, "x")->tenants.size(), 1u);
}

TEST_F(TreeTest, PrefixMatchCountsPartialEdgesAndRefreshes) {
  insert("hello", "A");
  insert("help", "B");
  // "helium" matches the node "hel" fully and "i" has no child there: the
  // node reached is "hel", which records both tenants, B more recently.
  EXPECT_EQ(tree.prefix_match("helium"), std::make_pair(std::string("hel"), std::string("B")));

  Tree single(clock.fn());
  single.insert("hello", "A");
  EXPECT_EQ(single.prefix_match("helium"), std::make_pair(std::string("hel"), std::string("A")));
  EXPECT_EQ(single.prefix_match("hello world"), std::make_pair(std::string("hello"), std::string("A")));
  EXPECT_EQ(single.prefix_match("xyz"), std::make_pair(std::string(""), std::string("A")));

  // The match refreshed A along the path: now A is newest at "hel" as well.
  clock.advance(10);
  EXPECT_EQ(tree.prefix_match("hello").second, "A");
  auto root = tree.snapshot();
  EXPECT_EQ(root.tenants.at("A"), 1012u);
  EXPECT_EQ(root.children.at(0).tenants.at("A"), 1012u);
  EXPECT_EQ(tree.prefix_match("hel").second, "A");
}

TEST_F(TreeTest, MatchOnEmptyTreeAndAtTheRoot) {
  EXPECT_EQ(tree.prefix_match("anything"), std::make_pair(std::string(""), std::string("empty")));
  EXPECT_EQ(tree.prefix_match(""), std::make_pair(std::string(""), std::string("empty")));

  insert("", "A");
  insert("abc", "B");
  insert("", "C");
  EXPECT_EQ(counts(tree), (Counts{{"A", 0}, {"B", 3}, {"C", 0}}));
  clock.advance(5);
  // Unmatched: the newest tenant at the root, refreshed at the root only.
  EXPECT_EQ(tree.prefix_match("zzz"), std::make_pair(std::string(""), std::string("C")));
  auto root = tree.snapshot();
  EXPECT_EQ(root.tenants.at("C"), 1008u);
  EXPECT_EQ(root.children.at(0).tenants.count("C"), 0u);
}

TEST_F(TreeTest, CharactersNotBytes) {
  insert("h\u00e9llo", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 5}}));
  insert("h\u00e9l\U0001F600", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 6}}));
  auto root = tree.snapshot();
  EXPECT_EQ(root.children.at(0).text, "h\u00e9l");
  EXPECT_EQ(tree.prefix_match("h\u00e9lium").first, "h\u00e9l");
  EXPECT_EQ(tree.prefix_match("h\u00e8").first, "h");
}

TEST_F(TreeTest, EvictToZeroRemovesEveryLeafButKeepsTheRoot) {
  insert("hello", "A");
  insert("help", "B");
  insert("world", "A");
  tree.evict_tenant_by_size(0);
  EXPECT_EQ(counts(tree), (Counts{{"A", 0}, {"B", 0}}));
  auto root = tree.snapshot();
  EXPECT_TRUE(root.children.empty());
  EXPECT_EQ(root.tenants.size(), 2u);
}

TEST_F(TreeTest, EvictionRemovesOldestLeavesFirstAndOnlyOverBudget) {
  insert("aaaa", "A");  // oldest
  insert("bbbb", "A");
  insert("cccc", "A");
  insert("dddddddd", "B");
  EXPECT_EQ(counts(tree), (Counts{{"A", 12}, {"B", 8}}));

  tree.evict_tenant_by_size(8);
  EXPECT_EQ(counts(tree), (Counts{{"A", 8}, {"B", 8}}));
  EXPECT_EQ(child_texts(tree.snapshot()), (std::vector<std::string>{"bbbb", "cccc", "dddddddd"}));

  // A refreshed leaf survives the next pass, the older one goes.
  clock.advance();
  tree.prefix_match("bbbb");
  tree.evict_tenant_by_size(4);
  EXPECT_EQ(counts(tree), (Counts{{"A", 4}, {"B", 0}}));
  EXPECT_EQ(child_texts(tree.snapshot()), (std::vector<std::string>{"bbbb"}));
}

TEST_F(TreeTest, EvictionClimbsTowardsTheRoot) {
  insert("abcdef", "A");
  insert("abcxyz", "A");
  insert("abc", "B");
  // A: abc(3) + def(3) + xyz(3) = 9; B: abc(3).
  EXPECT_EQ(counts(tree), (Counts{{"A", 9}, {"B", 3}}));
  tree.evict_tenant_by_size(2);
  // A loses def, xyz and then abc; B over budget loses abc too.
  EXPECT_EQ(counts(tree), (Counts{{"A", 0}, {"B", 0}}));
  EXPECT_TRUE(tree.snapshot().children.empty());

  Tree other(clock.fn());
  clock.advance();
  other.insert("abcdef", "A");
  clock.advance();
  other.insert("abcxyz", "A");
  other.insert("abc", "B");
  other.evict_tenant_by_size(6);
  // Only the older leaf def goes; abc stays for both tenants.
  EXPECT_EQ(counts(other), (Counts{{"A", 6}, {"B", 3}}));
  auto root = other.snapshot();
  ASSERT_EQ(child_texts(root), std::vector<std::string>{"abc"});
  EXPECT_EQ(child_texts(root.children[0]), std::vector<std::string>{"xyz"});
}

TEST_F(TreeTest, RemoveTenantKeepsNodesOfOthers) {
  insert("hello", "A");
  insert("help", "B");
  tree.remove_tenant("A");
  EXPECT_EQ(counts(tree), (Counts{{"B", 4}}));
  auto root = tree.snapshot();
  EXPECT_EQ(root.tenants.count("A"), 0u);
  ASSERT_EQ(child_texts(root), std::vector<std::string>{"hel"});
  EXPECT_EQ(root.children[0].tenants.count("A"), 0u);
  EXPECT_EQ(child_texts(root.children[0]), std::vector<std::string>{"p"});
  EXPECT_EQ(tree.prefix_match("hello"), std::make_pair(std::string("hel"), std::string("B")));

  tree.remove_tenant("B");
  EXPECT_TRUE(counts(tree).empty());
  EXPECT_TRUE(tree.snapshot().children.empty());
  tree.remove_tenant("nobody");
}

TEST_F(TreeTest, EmptyTextRecordsAtTheRootOnly) {
  insert("", "A");
  EXPECT_EQ(counts(tree), (Counts{{"A", 0}}));
  auto root = tree.snapshot();
  EXPECT_EQ(root.tenants.at("A"), 1001u);
  EXPECT_TRUE(root.children.empty());
}

// Runs `body` on a thread of its own with a stack of `bytes`: work whose
// stack use grows with its input overflows it and crashes the test binary.
template <class F>
void on_small_stack(std::size_t bytes, F body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &body), 0);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

TEST_F(TreeTest, DeepTreeIsReleasedWithoutRecursion) {
  // Inserting ever shorter prefixes of one text splits off one node per
  // character: a chain as deep as the text is long. Built, matched and
  // released on a 128 KiB stack, which a recursion one frame per node deep
  // would overflow many times over.
  constexpr std::size_t kDepth = 10000;
  std::u32string text;
  for (std::size_t i = 0; i < kDepth; ++i) text.push_back(U'a' + static_cast<char32_t>(i % 26));
  std::size_t used = 0;
  std::size_t matched = 0;
  on_small_stack(128 * 1024, [&] {
    Tree deep(clock.fn());
    for (std::size_t len = kDepth; len > 0; --len) deep.insert_chars(std::u32string_view(text).substr(0, len), "A");
    used = deep.get_used_size_per_tenant().at("A");
    matched = deep.prefix_match_chars(text).matched_chars;
  });
  EXPECT_EQ(used, kDepth);
  EXPECT_EQ(matched, kDepth);
}

TEST(TreeHelpers, SliceAndSharedPrefix) {
  const std::u32string text = U"h\u00e9llo";
  EXPECT_EQ(Tree::slice_by_chars(text, 1, 3), U"\u00e9l");
  EXPECT_EQ(Tree::slice_by_chars(text, 2, 2), U"");
  EXPECT_EQ(Tree::slice_by_chars(text, 3, 99), U"lo");
  EXPECT_EQ(Tree::slice_by_chars(text, 9, 12), U"");
  EXPECT_EQ(Tree::shared_prefix_count(U"hello", U"help"), 3u);
  EXPECT_EQ(Tree::shared_prefix_count(U"", U"x"), 0u);
  EXPECT_EQ(Tree::shared_prefix_count(text, U"h\u00e9"), 2u);
}

TEST(TreeHelpers, MalformedUtf8ReadsAsReplacementCharacters) {
  EXPECT_EQ(decode_utf8("a\xFF" "b"), U"a\uFFFDb");
  // Long ASCII runs are decoded in blocks; what follows them still decodes.
  const std::string mixed = std::string(10, 'a') + "\xC3\xA9" + std::string(9, 'b') + "\xFF" + "\xE2\x82";
  EXPECT_EQ(decode_utf8(mixed), std::u32string(10, U'a') + U"\u00e9" + std::u32string(9, U'b') + U"\uFFFD\uFFFD");
  EXPECT_EQ(encode_utf8(U"a\uFFFDb"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace korvane::policies
