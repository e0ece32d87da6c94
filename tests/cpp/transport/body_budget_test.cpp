#include "core/transport/http2/body_budget.hpp"

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

namespace korvane::transport::http2 {
namespace {

// Shares of one budget at their edges, one step after another: a share up to
// the window's size is not counted and always finds room; a counted share
// grows to exactly what is left and not a byte past it; the budget never
// counts past its cap; a share that shrinks or is given back is room again.
TEST(BodyBudget, SharesAtTheEdges) {
  constexpr std::size_t kCap = 1000;
  constexpr std::size_t kWindow = 100;
  auto budget = std::make_shared<BodyBudget>(kCap, kWindow, std::chrono::seconds(1));
  BodyBudget::Claim claims[3] = {BodyBudget::Claim(budget), BodyBudget::Claim(budget), BodyBudget::Claim(budget)};
  struct Step {
    int claim;
    std::size_t size;
    bool grown;
    std::size_t held;
  };
  const Step steps[] = {
      {0, kWindow, true, 0},           // within the window: not counted
      {1, kCap, true, kCap},           // exactly the cap
      {2, kWindow, true, kCap},        // within the window, with none left
      {2, kWindow + 1, false, kCap},   // one byte past the window counts whole
      {1, kCap + 1, false, kCap},      // one byte past the cap
      {1, 400, true, 400},             // shrinks
      {0, 600, true, 1000},            // exactly what is left, counted whole
      {2, kWindow + 1, false, 1000},   // one byte past it
      {1, 0, true, 600},               // given back
      {2, 400, true, 1000},
      {0, kWindow, true, 400},         // back within the window: no longer counted
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "claim " << step.claim << " to " << step.size);
    const std::size_t before = claims[step.claim].size();
    EXPECT_EQ(claims[step.claim].resize(step.size), step.grown);
    EXPECT_EQ(claims[step.claim].size(), step.grown ? step.size : before);
    EXPECT_EQ(budget->held(), step.held);
  }
  for (auto& claim : claims) claim.release();
  EXPECT_EQ(budget->held(), 0u);
}

}  // namespace
}  // namespace korvane::transport::http2
