// The strikes against peers that let a sync down: counted by id and by routable address,
// forgotten after a while, and bounded.
#include "p2p/sync_strikes.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;
using Clock = SyncStrikes::Clock;

TEST(SyncStrikes, CountByIdAndByRoutableAddress) {
  const auto t = Clock::now();
  struct Case {
    const char* name;
    std::string firstID, firstIP, laterID, laterIP;
    int later;  // what the later peer holds after the first peer's two strikes
  } cases[] = {
      {"same id, same address", "a", "203.0.113.5", "a", "203.0.113.5", 2},
      {"same id, another address", "a", "203.0.113.5", "a", "198.51.100.9", 2},
      {"new id, same routable address", "a", "203.0.113.5", "b", "203.0.113.5", 2},
      {"new id, same loopback address", "a", "127.0.0.1", "b", "127.0.0.1", 0},
      {"new id, another address", "a", "203.0.113.5", "b", "198.51.100.9", 0},
  };
  for (const auto& c : cases) {
    SyncStrikes s;
    EXPECT_EQ(s.add(c.firstID, c.firstIP, t), 1) << c.name;
    EXPECT_EQ(s.add(c.firstID, c.firstIP, t + 1s), 2) << c.name;
    EXPECT_EQ(s.count(c.laterID, c.laterIP, t + 2s), c.later) << c.name;
    EXPECT_EQ(s.add(c.laterID, c.laterIP, t + 2s), c.later + 1) << c.name;
  }
}

TEST(SyncStrikes, AreForgottenAfterTheirMemory) {
  const auto t = Clock::now();
  SyncStrikes s(16, 10min);
  s.add("a", "203.0.113.5", t);
  s.add("a", "203.0.113.5", t + 9min);
  EXPECT_EQ(s.count("a", "203.0.113.5", t + 18min), 2);  // the memory runs from the latest
  EXPECT_EQ(s.count("a", "203.0.113.5", t + 20min), 0);
  EXPECT_EQ(s.add("a", "203.0.113.5", t + 20min), 1);  // a new start
}

TEST(SyncStrikes, TheTableIsBoundedAndTheLongestUntouchedGoesFirst) {
  const auto t = Clock::now();
  SyncStrikes s(4, 10min);
  s.add("old", "", t);
  s.add("kept", "", t + 1s);
  s.add("old2", "", t + 2s);
  s.add("kept", "", t + 3s);  // touched again: now the newest
  for (int i = 0; i < 2; ++i) s.add("new" + std::to_string(i), "", t + 4s);
  EXPECT_EQ(s.size(), 4u);
  EXPECT_EQ(s.count("old", "", t + 5s), 0);
  EXPECT_EQ(s.count("old2", "", t + 5s), 1);
  EXPECT_EQ(s.count("kept", "", t + 5s), 2);
  for (int i = 0; i < 1000; ++i) s.add("flood" + std::to_string(i), "203.0.113." + std::to_string(i % 250), t + 6s);
  EXPECT_EQ(s.size(), 4u);
}

}  // namespace
}  // namespace kiv
