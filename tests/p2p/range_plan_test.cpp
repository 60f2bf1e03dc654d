// The ranges a long sync hands to its peers: every missing height is asked for exactly
// once, and again only after its range was taken back (a cut answer, a dropped or stalled
// peer); the window and the byte bound hold.
#include "p2p/range_plan.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kiv {
namespace {

using namespace std::chrono_literals;

constexpr size_t kFrame = 2u << 20;

// Plays peers against a plan: each keeps up to three ranges asked; answers come oldest
// first. Counts how often each height was asked for and how often it was freed again.
struct Sim {
  RangePlan plan;
  std::map<std::string, int64_t> heightOf;
  std::map<std::string, std::deque<RangePlan::Range>> out;
  std::map<int64_t, int> asked, freed;
  SteadyClock::time_point now{};

  Sim(int64_t next, int64_t target, int64_t window = 4000, size_t maxBytes = 64u << 20)
      : plan(window, maxBytes, kFrame) {
    plan.reset(next, target);
  }
  void fill(const std::string& p, int64_t maxBlocks = 100) {
    while (out[p].size() < 3) {
      auto r = plan.claim(p, heightOf[p], maxBlocks, now);
      if (!r) break;
      EXPECT_LE(r->from + r->count - 1, heightOf[p]) << "asked " << p << " above its height";
      for (int64_t h = r->from; h < r->from + r->count; ++h) ++asked[h];
      out[p].push_back(*r);
    }
  }
  // The peer answers its oldest range with `count` blocks (-1: all of them).
  void answer(const std::string& p, int64_t count = -1) {
    auto r = out[p].front();
    out[p].pop_front();
    int64_t n = count < 0 ? r.count : count;
    ASSERT_TRUE(plan.arrived(p, r.from, n, static_cast<size_t>(n) * 100, now));
    for (int64_t h = r.from + n; h < r.from + r.count; ++h) ++freed[h];
  }
  void dropPeer(const std::string& p) {
    for (const auto& r : out[p])
      for (int64_t h = r.from; h < r.from + r.count; ++h) ++freed[h];
    out[p].clear();
    plan.drop(p);
  }
  // Arrived ranges are adopted in order while the first one reaches the chain.
  void adopt() {
    for (bool more = true; more;) {
      more = false;
      for (const auto& r : plan.ranges())
        if (r.arrived && r.from <= plan.next()) {
          plan.done(r.from, r.from + r.count);
          more = true;
          break;
        }
    }
  }
};

TEST(RangePlan, EveryHeightIsAskedOnceUnlessTakenBack) {
  struct Case {
    const char* name;
    int64_t next, target;
    std::vector<std::pair<std::string, int64_t>> peers;  // id and announced height
    int64_t cutEvery;  // every n-th answer holds 37 blocks (0: none)
    std::string dropAfter3;  // a peer dropped after its third answer
    int64_t maxBlocks;
  };
  const Case cases[] = {
      {"four equal peers", 0, 2999, {{"a", 2999}, {"b", 2999}, {"c", 2999}, {"d", 2999}}, 0, "", 100},
      {"odd end and start", 117, 2050, {{"a", 2050}, {"b", 2050}}, 0, "", 100},
      {"cut answers", 0, 1999, {{"a", 1999}, {"b", 1999}, {"c", 1999}}, 3, "", 100},
      {"a peer dropped", 0, 1999, {{"a", 1999}, {"b", 1999}, {"c", 1999}}, 0, "b", 100},
      {"cut and dropped", 50, 2500, {{"a", 2500}, {"b", 2500}, {"c", 2500}, {"d", 2500}}, 2, "c", 100},
      {"small pages", 0, 399, {{"a", 399}, {"b", 399}}, 0, "", 2},
      {"a lower peer", 0, 1999, {{"a", 1999}, {"low", 700}}, 0, "", 100},
  };
  for (const auto& c : cases) {
    Sim s(c.next, c.target);
    for (const auto& [p, h] : c.peers) s.heightOf[p] = h;
    std::map<std::string, int> answers;
    int all = 0;
    for (int round = 0; round < 100000 && s.plan.active(); ++round) {
      bool any = false;
      for (const auto& [p, h] : c.peers) {
        if (s.plan.dropped(p)) continue;
        s.fill(p, c.maxBlocks);
        if (s.out[p].empty()) continue;
        any = true;
        ++all;
        s.answer(p, c.cutEvery && all % c.cutEvery == 0 ? std::min<int64_t>(37, s.out[p].front().count) : -1);
        if (++answers[p] == 3 && p == c.dropAfter3) s.dropPeer(p);
      }
      s.adopt();
      ASSERT_TRUE(any || !s.plan.active()) << c.name << ": no peer could go on at " << s.plan.next();
    }
    EXPECT_FALSE(s.plan.active()) << c.name;
    EXPECT_EQ(s.plan.next(), c.target + 1) << c.name;
    for (int64_t h = c.next; h <= c.target; ++h) ASSERT_EQ(s.asked[h], 1 + s.freed[h]) << c.name << " height " << h;
    EXPECT_EQ(s.asked.begin()->first, c.next) << c.name;
    EXPECT_EQ(s.asked.rbegin()->first, c.target) << c.name;
    EXPECT_EQ(s.plan.bufferedBytes(), 0u) << c.name;
  }
}

TEST(RangePlan, AnswersOfRangesTakenAwayAreRefused) {
  Sim s(0, 999);
  s.heightOf = {{"a", 999}, {"b", 999}};
  s.fill("a");
  ASSERT_EQ(s.out["a"].size(), 3u);
  s.now += 5s;
  s.fill("b");
  EXPECT_TRUE(s.plan.overdue(s.now, 10s).empty());
  s.now += 6s;  // a's ranges are 11 s old, b's 6 s
  EXPECT_EQ(s.plan.overdue(s.now, 10s), std::vector<std::string>{"a"});
  EXPECT_TRUE(s.plan.dropped("a"));
  EXPECT_FALSE(s.plan.claim("a", 999, 100, s.now));
  // a's late answer is not taken; its heights go to b, from the lowest.
  EXPECT_FALSE(s.plan.arrived("a", 0, 100, 1000, s.now));
  s.answer("b");
  s.fill("b");
  EXPECT_EQ(s.out["b"].back().from, 0);
  // A range given back is handed out again from its start; one answered twice counts once.
  s.plan.giveBack("b", 0);
  auto again = s.plan.claim("b", 999, 100, s.now);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from, 0);
  EXPECT_TRUE(s.plan.arrived("b", 0, 100, 1000, s.now));
  EXPECT_FALSE(s.plan.arrived("b", 0, 100, 1000, s.now));
  EXPECT_EQ(s.plan.bufferedBytes(), 1000u + 100u * 100u);
}

// Peers answer on their own clocks: every `every` of time each answers its oldest range
// when its answers take that long. One far slower than the others loses its ranges (once
// it has kept one waiting past the floor); peers all alike slow keep theirs.
TEST(RangePlan, APeerFarSlowerThanTheOthersLosesItsRanges) {
  struct Case {
    const char* name;
    std::map<std::string, SteadyClock::duration> answerTime;
    std::vector<std::string> slow;  // dropped, in name order
  };
  const std::vector<Case> cases = {
      {"one slow among fast ones", {{"a", 100ms}, {"b", 120ms}, {"c", 3s}}, {"c"}},
      {"two slow among fast ones", {{"a", 100ms}, {"b", 3s}, {"c", 100ms}, {"d", 3s}}, {"b", "d"}},
      {"all alike slow", {{"a", 3s}, {"b", 3s}, {"c", 3s}}, {}},
      {"slower, but within the factor", {{"a", 400ms}, {"b", 500ms}, {"c", 1000ms}}, {}},
      {"fast ones, none past the floor", {{"a", 10ms}, {"b", 10ms}, {"c", 300ms}}, {}},
      {"a single peer", {{"a", 5s}}, {}},
  };
  for (const Case& c : cases) {
    Sim s(0, 99999);
    std::map<std::string, SteadyClock::time_point> due;  // when each answers next
    for (const auto& [p, t] : c.answerTime) {
      s.heightOf[p] = 99999;
      s.fill(p);
      due[p] = s.now + t;
    }
    std::set<std::string> dropped;
    // Ten seconds of answers in steps of 10 ms, the plan looked at every step.
    for (int step = 0; step < 1000; ++step) {
      s.now += 10ms;
      for (auto& [p, when] : due) {
        if (dropped.count(p) || s.now < when || s.out[p].empty()) continue;
        s.answer(p);
        s.fill(p);
        when = s.now + c.answerTime.at(p);
      }
      for (const auto& p : s.plan.slow(s.now, 4, 1s)) {
        EXPECT_TRUE(dropped.insert(p).second) << c.name << ": " << p << " dropped twice";
        s.out[p].clear();  // its late answers are not taken
        EXPECT_TRUE(s.plan.dropped(p));
        EXPECT_FALSE(s.plan.claim(p, 99999, 100, s.now)) << c.name;
      }
      s.adopt();
    }
    EXPECT_EQ(std::vector<std::string>(dropped.begin(), dropped.end()), c.slow) << c.name;
    // The heights the slow peers held went to the others: the chain went on past them.
    for (const auto& r : s.plan.ranges())
      if (!r.arrived) EXPECT_FALSE(dropped.count(r.peer)) << c.name << ": " << r.peer << " still holds " << r.from;
    if (!c.slow.empty()) EXPECT_GT(s.plan.next(), 1000) << c.name;
  }
}

// Once a peer has delivered, a newcomer that has not gets one range at a time, the highest
// free one in the window: the heights the chain needs next never wait on it, and it counts
// as slow from half the floor on. Before anyone delivered, every peer starts from the bottom.
TEST(RangePlan, AnUntriedPeerWaitsAtTheTopOfTheWindow) {
  Sim s(0, 99999, 1000);
  s.heightOf = {{"a", 99999}, {"b", 99999}, {"new", 99999}};
  s.fill("a");
  s.fill("b");
  ASSERT_EQ(s.out["b"].front().from, 300);  // nobody delivered yet: from the bottom
  s.answer("a");
  s.fill("new");
  ASSERT_EQ(s.out["new"].size(), 1u);
  EXPECT_EQ(s.out["new"].front().from, 900);
  EXPECT_EQ(s.out["new"].front().count, 100);
  s.fill("a");
  for (const auto& r : s.out["a"]) EXPECT_LT(r.from + r.count, 900);
  // Below the window's top when it is taken: the highest free range under it.
  s.heightOf["low"] = 850;
  s.fill("low");
  ASSERT_EQ(s.out["low"].size(), 1u);
  EXPECT_EQ(s.out["low"].front().from, 751);
  EXPECT_EQ(s.out["low"].front().count, 100);
  // Neither answers: past half the floor (and four times a's usual time) they are dropped;
  // b, which delivered nothing either but was asked before anyone had, too.
  s.now += 400ms;
  EXPECT_TRUE(s.plan.slow(s.now, 4, 1s).empty());
  s.now += 200ms;
  EXPECT_EQ(s.plan.slow(s.now, 4, 1s), (std::vector<std::string>{"b", "low", "new"}));
  EXPECT_FALSE(s.plan.dropped("a"));
}

TEST(RangePlan, WindowAndByteBound) {
  // The window: nothing is handed out 500 heights past the chain's next one.
  {
    Sim s(0, 9999, 500);
    s.heightOf = {{"a", 9999}, {"b", 9999}};
    for (int i = 0; i < 3; ++i) {
      s.fill("a");
      s.fill("b");
    }
    int64_t top = 0;
    for (const auto& r : s.plan.ranges()) top = std::max(top, r.from + r.count);
    EXPECT_EQ(top, 500);
    EXPECT_FALSE(s.plan.claim("c", 9999, 100, s.now));
  }
  // The byte bound (room for four frames): answers waiting and ranges out count; past it
  // only the range at the chain's next height is handed out.
  {
    Sim s(0, 9999, 4000, 4 * kFrame);
    s.heightOf = {{"a", 9999}, {"b", 9999}};
    s.fill("a");  // three ranges: three frames reserved
    s.fill("b");  // one more fits
    EXPECT_EQ(s.plan.outstanding(), 4u);
    auto b0 = s.out["b"].front();
    ASSERT_TRUE(s.plan.arrived("b", b0.from, 100, 3 * kFrame, s.now));  // a huge answer waits
    s.out["b"].pop_front();
    EXPECT_FALSE(s.plan.claim("b", 9999, 100, s.now));
    EXPECT_EQ(s.plan.peakBytes(), 3 * kFrame);
    // a's first range is lost: the range at the chain's next height goes out all the same.
    s.plan.giveBack("a", 0);
    auto r = s.plan.claim("b", 9999, 100, s.now);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->from, 0);
    EXPECT_FALSE(s.plan.claim("b", 9999, 100, s.now));
  }
}

}  // namespace
}  // namespace kiv
