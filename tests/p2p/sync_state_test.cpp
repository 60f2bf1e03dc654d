// The requests a node keeps out to one peer while it syncs: which request an answer
// matches, and which pages are asked for ahead.
#include "p2p/sync_state.hpp"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kiv {
namespace {

using Pages = std::vector<std::pair<int64_t, int64_t>>;

Pages pagesOf(const std::vector<SyncState::Ask>& plan) {
  Pages out;
  for (const auto& a : plan) out.emplace_back(a.from, a.limit);
  return out;
}

TEST(SyncState, AnswersMatchTheirRequestAndForgetOlderOnes) {
  struct Case {
    const char* name;
    int64_t first;
    std::optional<int64_t> matched;  // the `from` of the request it answers
    size_t left;                     // requests still out afterwards
  };
  const Case cases[] = {
      {"the oldest", 0, 0, 2},
      {"a later one forgets those before it", 200, 200, 0},
      {"an empty answer takes the oldest", -1, 0, 2},
      {"a start nobody asked for matches nothing", 50, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncState s;
    s.asked(0, 100);
    s.asked(100, 100);
    s.asked(200, 100);
    auto a = s.answered(c.first);
    ASSERT_EQ(a.has_value(), c.matched.has_value());
    if (a) EXPECT_EQ(a->from, *c.matched);
    EXPECT_EQ(s.outstanding(), c.left);
  }
}

TEST(SyncState, RemembersABoundedNumberOfRequests) {
  SyncState s;
  for (int64_t i = 0; i < static_cast<int64_t>(kMaxAsks) + 5; ++i) s.asked(i * 10, 10);
  EXPECT_EQ(s.outstanding(), kMaxAsks);
  EXPECT_FALSE(s.answered(0).has_value());  // the oldest went first
  EXPECT_TRUE(s.answered(50).has_value());
}

TEST(SyncState, PagesAheadStopAtThePeersHeightAndAtThreeOut) {
  SyncState s;
  EXPECT_EQ(pagesOf(s.planAhead(100, 100, 1000)), (Pages{{100, 100}, {200, 100}, {300, 100}}));
  EXPECT_EQ(s.aheadNext(), 400);
  SyncState low;
  EXPECT_EQ(pagesOf(low.planAhead(100, 100, 150)), (Pages{{100, 100}}));
  SyncState clamp;
  EXPECT_EQ(pagesOf(clamp.planAhead(0, 0, 1)), (Pages{{0, 1}, {1, 1}}));
  SyncState large;
  EXPECT_EQ(pagesOf(large.planAhead(0, 500, 150)), (Pages{{0, 100}, {100, 100}}));
}

TEST(SyncState, GuessesThatNoLongerLineUpTurnStaleAndKeepTheirPlace) {
  SyncState s;
  for (auto [from, limit] : pagesOf(s.planAhead(100, 100, 1000))) s.asked(from, limit);
  // The page from 100 came back cut to 40 blocks: the guesses from 200 and 300 are off.
  auto first = s.answered(100);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->stale);
  // Two guesses are still out, so one page fits: the one that follows the cut answer.
  EXPECT_EQ(pagesOf(s.planAhead(140, 40, 1000)), (Pages{{140, 40}}));
  s.asked(140, 40);
  EXPECT_TRUE(s.pageAsked());
  auto guess = s.answered(200);
  ASSERT_TRUE(guess);
  EXPECT_TRUE(guess->stale);
  EXPECT_EQ(s.aheadNext(), 180);
  // A request already out where the pages go on is counted, not asked again.
  EXPECT_EQ(pagesOf(s.planAhead(140, 40, 1000)), (Pages{{180, 40}}));
}

}  // namespace
}  // namespace kiv
