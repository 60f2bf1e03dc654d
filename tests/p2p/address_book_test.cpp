// The peer book on its own: which addresses a peer may teach the node, the share one source
// network can fill, dial choice, backoff and forgetting.
#include <gtest/gtest.h>

#include <set>

#include "p2p/address_book.hpp"
#include "p2p/anchors.hpp"

namespace kiv {
namespace {

using namespace std::chrono;
using Steady = steady_clock::time_point;

TEST(AddrBook, AddressForms) {
  struct Case {
    const char* addr;
    bool valid;
    const char* canonical;
    bool localOnly;
  };
  const Case cases[] = {
      {"203.0.113.5:3090", true, "203.0.113.5:3090", false},
      {"[2001:db8::1]:3090", true, "[2001:db8::1]:3090", false},
      {"[2001:0db8:0::1]:3090", true, "[2001:db8::1]:3090", false},
      {"[::ffff:203.0.113.5]:3090", true, "203.0.113.5:3090", false},
      {"Node-1.Example.org:65535", true, "node-1.example.org:65535", false},
      {"a:1", true, "a:1", false},
      {"127.0.0.1:3090", true, "127.0.0.1:3090", true},
      {"127.9.9.9:3090", true, "127.9.9.9:3090", true},
      {"[::1]:3090", true, "[::1]:3090", true},
      {"0.0.0.0:3090", true, "0.0.0.0:3090", true},
      {"[::]:3090", true, "[::]:3090", true},
      {"224.0.0.1:3090", true, "224.0.0.1:3090", true},
      {"[ff02::1]:3090", true, "[ff02::1]:3090", true},
      {"localhost:3090", true, "localhost:3090", true},
      {"LocalHost:3090", true, "localhost:3090", true},
      {"203.0.113.5:0", false, "", false},
      {"203.0.113.5:65536", false, "", false},
      {"203.0.113.5:+80", false, "", false},
      {"203.0.113.5:", false, "", false},
      {":3090", false, "", false},
      {"203.0.113.5", false, "", false},
      {"2001:db8::1:3090", false, "", false},  // IPv6 without brackets
      {"[example.org]:3090", false, "", false},
      {"[fe80::1%eth0]:3090", false, "", false},
      {"bad host:3090", false, "", false},
      {"-bad.example:3090", false, "", false},
      {"a..b:3090", false, "", false},
      {"x/y:3090", false, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validPeerAddr(c.addr), c.valid) << c.addr;
    if (c.valid) {
      EXPECT_EQ(canonicalAddr(c.addr), c.canonical) << c.addr;
      EXPECT_EQ(localOnlyAddr(c.addr), c.localOnly) << c.addr;
    }
  }
}

TEST(AddrBook, WhatAPeerMayTeach) {
  AddrBook book;
  auto now = system_clock::now();
  struct Case {
    const char* addr;
    const char* source;
    bool taken;
  };
  const Case cases[] = {
      {"203.0.113.5:3090", "198.51.100.1", true},
      {"203.0.113.5:3090", "198.51.100.2", false},  // known already
      {"garbage", "198.51.100.1", false},
      {"127.0.0.1:3090", "198.51.100.1", false},  // loopback from a remote peer
      {"[::]:3090", "198.51.100.1", false},
      {"224.0.0.9:3090", "198.51.100.1", false},
      {"127.0.0.1:3090", "127.0.0.1", true},  // a peer on our own host may
      {"[::]:3090", "::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(book.learn(c.addr, c.source, now), c.taken) << c.addr << " from " << c.source;
}

TEST(AddrBook, OneSourceNetworkFillsOnlyItsShare) {
  AddrBook book(2000);
  auto now = system_clock::now();
  const size_t share = book.sourceShare();
  ASSERT_EQ(share, 125u);
  size_t taken = 0;
  // A flood from two addresses of one /16 counts as one source.
  for (int i = 0; i < 1000; ++i)
    taken += book.learn("10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ":1",
                        i % 2 ? "198.51.100.7" : "198.51.3.8", now);
  EXPECT_EQ(taken, share);
  // Another source still gets its share, and seeds never wait for room.
  EXPECT_TRUE(book.learn("192.0.2.1:1", "203.0.113.1", now));
  book.pin("seed.example:3090", now);
  EXPECT_TRUE(book.contains("seed.example:3090"));
  // Forgetting the flood's addresses gives its share back.
  Steady t = steady_clock::now();
  std::vector<std::string> flood;
  for (const auto& [a, e] : book.entries())
    if (e.source == "4:198.51") flood.push_back(a);
  ASSERT_EQ(flood.size(), share);
  for (const auto& a : flood)
    for (int k = 0; k < kForgetFresh; ++k) book.dialFailed(a, t);
  EXPECT_TRUE(book.learn("10.9.9.9:1", "198.51.200.9", now));
}

TEST(AddrBook, BackoffAndForgetting) {
  AddrBook book;
  auto now = system_clock::now();
  Steady t = steady_clock::now();
  DialBackoff b{seconds(2), seconds(10), seconds(30), seconds(60)};
  book.pin("seed:1", now);
  ASSERT_TRUE(book.learn("203.0.113.1:1", "198.51.100.1", now));
  ASSERT_TRUE(book.learn("203.0.113.2:1", "198.51.100.1", now));
  // Waits of 2, 4, 8 s for the fresh address, which is then forgotten.
  book.dialFailed("203.0.113.1:1", t, b);
  EXPECT_EQ(book.entries().at("203.0.113.1:1").retryAt, t + seconds(2));
  book.dialFailed("203.0.113.1:1", t, b);
  EXPECT_EQ(book.entries().at("203.0.113.1:1").retryAt, t + seconds(4));
  book.dialFailed("203.0.113.1:1", t, b);
  EXPECT_FALSE(book.contains("203.0.113.1:1"));
  // A pinned address stays, its wait held at its cap: short while it does not answer,
  // longer when it answers and drops the connection.
  for (int i = 0; i < 20; ++i) book.dialFailed("seed:1", t, b);
  ASSERT_TRUE(book.contains("seed:1"));
  EXPECT_EQ(book.entries().at("seed:1").retryAt, t + seconds(10));
  book.dialFailed("seed:1", t, b, true);
  EXPECT_EQ(book.entries().at("seed:1").retryAt, t + seconds(30));
  // A connection that lasted clears the wait, and a good address survives more failures.
  book.connectionLasted("203.0.113.2:1");
  EXPECT_EQ(book.entries().at("203.0.113.2:1").retryAt, Steady{});
  for (int i = 0; i < kForgetGood - 1; ++i) book.dialFailed("203.0.113.2:1", t, b);
  EXPECT_TRUE(book.contains("203.0.113.2:1"));
  EXPECT_EQ(book.entries().at("203.0.113.2:1").retryAt, t + seconds(60));
  book.dialFailed("203.0.113.2:1", t, b);
  EXPECT_FALSE(book.contains("203.0.113.2:1"));
}

TEST(AddrBook, DialChoice) {
  AddrBook book;
  auto now = system_clock::now();
  Steady t = steady_clock::now();
  book.pin("seed-a:1", now);
  book.pin("seed-b:1", now);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(book.learn("10.0." + std::to_string(i) + ".1:1", "198.51.100.1", now));
  book.connectionLasted("10.0.7.1:1");
  book.dialFailed("10.0.8.1:1", t);  // waiting
  std::mt19937_64 rng(42);
  auto none = [](const std::string&) { return false; };
  auto picks = book.pickDials(4, t, none, rng);
  ASSERT_EQ(picks.size(), 4u);
  // The pinned ones first, then the good one, then a fresh one.
  EXPECT_EQ(std::set<std::string>(picks.begin(), picks.begin() + 2), (std::set<std::string>{"seed-a:1", "seed-b:1"}));
  EXPECT_EQ(picks[2], "10.0.7.1:1");
  // Fresh addresses are drawn at random, never one that waits or is skipped.
  std::set<std::string> seen;
  for (int round = 0; round < 30; ++round) {
    auto p = book.pickDials(10, t, [](const std::string& a) { return a.starts_with("seed") || a == "10.0.7.1:1"; }, rng);
    ASSERT_EQ(p.size(), 10u);
    for (const auto& a : p) {
      EXPECT_NE(a, "10.0.8.1:1");
      seen.insert(a);
    }
  }
  EXPECT_GT(seen.size(), 100u);  // 300 draws of 199: far more than any fixed first ten
  EXPECT_EQ(book.pickDials(10, t + seconds(3), none, rng).size(), 10u);
}

TEST(AddrBook, DialGroups) {
  struct Case {
    const char* addr;
    const char* group;  // empty: no limit
  };
  const Case cases[] = {
      {"203.0.113.7:1", "4:203.0"},      {"[2001:db8:5::1]:1", "6:20010db8"}, {"[::ffff:203.0.9.9]:1", "4:203.0"},
      {"10.1.2.3:1", ""},                {"172.20.0.1:1", ""},                {"192.168.1.1:1", ""},
      {"127.0.0.1:1", ""},               {"169.254.1.1:1", ""},               {"100.64.0.1:1", ""},
      {"[fd00::1]:1", ""},               {"[fe80::1]:1", ""},                 {"seed.example:1", ""},
      {"172.32.0.1:1", "4:172.32"},  // just past the private /12
  };
  for (const auto& c : cases) EXPECT_EQ(dialGroup(c.addr), c.group) << c.addr;
}

TEST(AddrBook, TriedAndAnchorsComeBeforeWhatPeersTaught) {
  AddrBook book;
  auto now = system_clock::now();
  Steady t = steady_clock::now();
  // A book an attacker filled, then what this node knew before its restart.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(book.learn(std::to_string(20 + i) + ".1.0.1:1", "198.51.100.1", now));
  book.markAnchor("203.0.113.1:1", now);
  book.markAnchor("203.1.113.1:1", now);
  for (int i = 0; i < 4; ++i) book.markTried("192." + std::to_string(10 + i) + ".0.1:1", now);
  EXPECT_EQ(book.tried(2), (std::vector<std::string>{"203.0.113.1:1", "203.1.113.1:1"}) );
  auto anchorsFirst = book.tried(100);
  ASSERT_EQ(anchorsFirst.size(), 6u);
  EXPECT_EQ(std::set<std::string>(anchorsFirst.begin(), anchorsFirst.begin() + 2),
            (std::set<std::string>{"203.0.113.1:1", "203.1.113.1:1"}));
  std::mt19937_64 rng(7);
  auto none = [](const std::string&) { return false; };
  for (int round = 0; round < 20; ++round) {
    auto p = book.pickDials(8, t, none, rng);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(std::set<std::string>(p.begin(), p.begin() + 2), (std::set<std::string>{"203.0.113.1:1", "203.1.113.1:1"}));
    // Then two tried for each learned one: the four tried ones are all in the first seven.
    int tried = 0;
    for (size_t i = 2; i < 7; ++i) tried += p[i].starts_with("192.");
    EXPECT_EQ(tried, 4);
  }
}

TEST(AddrBook, OutboundDialsSpreadOverGroups) {
  AddrBook book;
  auto now = system_clock::now();
  Steady t = steady_clock::now();
  // 40 addresses of one public /16, 3 of another, 5 private ones and a pinned one in the first.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(book.learn("198.18." + std::to_string(i) + ".1:1", "203.0.113.1", now));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(book.learn("198.20.0." + std::to_string(i + 1) + ":1", "203.0.113.1", now));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(book.learn("10.0.0." + std::to_string(i + 1) + ":1", "203.0.113.1", now));
  book.pin("198.18.200.1:1", now);
  std::mt19937_64 rng(3);
  auto none = [](const std::string&) { return false; };
  auto p = book.pickDials(20, t, none, rng);
  // The pinned one, one of each public group and every private one.
  ASSERT_EQ(p.size(), 8u);
  EXPECT_EQ(p[0], "198.18.200.1:1");
  int g18 = 0, g20 = 0, priv = 0;
  for (const auto& a : p) {
    g18 += a.starts_with("198.18.");
    g20 += a.starts_with("198.20.");
    priv += a.starts_with("10.");
  }
  EXPECT_EQ(g18, 2);  // the pinned one and one other
  EXPECT_EQ(g20, 1);
  EXPECT_EQ(priv, 5);
  // A group that already has an outbound peer gets no dial.
  p = book.pickDials(20, t, none, rng, {"4:198.20"});
  for (const auto& a : p) EXPECT_FALSE(a.starts_with("198.20.")) << a;
}

TEST(Anchors, LatestBlockDeliverersThenLongestConnected) {
  using T = AnchorPeer::Time;
  const T t0 = steady_clock::now();
  std::vector<AnchorPeer> out = {
      {"a:1", {}, t0 + seconds(5)},           {"b:1", t0 + seconds(50), t0 + seconds(9)},
      {"c:1", {}, t0 + seconds(1)},           {"d:1", t0 + seconds(70), t0 + seconds(8)},
      {"", t0 + seconds(90), t0},             // not dialled by this node
      {"e:1", {}, t0 + seconds(3)},
  };
  EXPECT_EQ(chooseAnchors(out, 4), (std::vector<std::string>{"d:1", "b:1", "c:1", "e:1"}));
  EXPECT_EQ(chooseAnchors(out, 1), (std::vector<std::string>{"d:1"}));
  EXPECT_TRUE(chooseAnchors({}, 4).empty());
}

}  // namespace
}  // namespace kiv
