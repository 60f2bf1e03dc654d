// The slot rules on their own, with routable source addresses: limits per address and per
// network group, the share kept for outbound peers, and which inbound peer leaves for a newcomer.
#include <gtest/gtest.h>

#include "p2p/slots.hpp"

namespace kiv {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point t0 = Clock::now();

SlotPeer in(const std::string& id, const std::string& ip, Clock::duration since = 0s) {
  return SlotPeer{id, ip, true, t0 + since, {}, {}};
}
SlotPeer out(const std::string& id, const std::string& ip, Clock::duration since = 0s) {
  return SlotPeer{id, ip, false, t0 + since, {}, {}};
}

TEST(Slots, AddressGroups) {
  struct Case {
    const char* ip;
    const char* group;
  };
  const Case cases[] = {
      {"203.0.113.7", "4:203.0"},
      {"203.0.114.200", "4:203.0"},  // one /16
      {"::ffff:203.0.113.9", "4:203.0"},  // IPv4 in IPv6 form is IPv4
      {"203.1.113.7", "4:203.1"},
      {"2001:db8:aa:1::5", "6:20010db8"},
      {"2001:db8:ffff:ffff::1", "6:20010db8"},  // one /32
      {"2001:db9::1", "6:20010db9"},
      // Private ranges are told apart by /24 and /48.
      {"10.1.2.3", "4:10.1.2"},
      {"172.16.9.1", "4:172.16.9"},
      {"192.168.7.7", "4:192.168.7"},
      {"172.32.9.1", "4:172.32"},  // just past the private /12
      {"[fd12:3456:789a:1::1]", "?:[fd12:3456:789a:1::1]"},
      {"fd12:3456:789a:1::1", "6:fd123456789a"},
      {"not-an-ip", "?:not-an-ip"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressGroup(c.ip), c.group) << c.ip;
}

TEST(Slots, LimitsPerAddressAndGroup) {
  std::vector<SlotPeer> peers;
  peers.push_back(in("a1", "198.51.100.1"));
  peers.push_back(in("a2", "198.51.100.1"));
  // The rest of the group's share from other /24s of the same /16.
  for (int i = 2; i < kInboundPerGroup; ++i) peers.push_back(in("p" + std::to_string(i), "198.51." + std::to_string(i) + ".1"));
  struct Case {
    SlotPeer newcomer;
    SlotVerdict::Kind want;
  };
  const Case cases[] = {
      {in("n", "198.51.100.1"), SlotVerdict::Refuse},    // a third from one address
      {in("n", "198.51.200.99"), SlotVerdict::Refuse},   // one past the limit of a /16
      {in("n", "::ffff:198.51.200.99"), SlotVerdict::Refuse},  // the same, in IPv6 form
      {in("n", "198.52.0.1"), SlotVerdict::Admit},       // the next /16
      {in("n", "127.0.0.1"), SlotVerdict::Admit},        // loopback is exempt
      {out("n", "198.51.100.1"), SlotVerdict::Admit},    // this node's own dial
  };
  for (const auto& c : cases) EXPECT_EQ(decideSlot(peers, c.newcomer).kind, c.want) << c.newcomer.ip;

  // IPv6: the group is a /32, whatever /48s the addresses come from.
  std::vector<SlotPeer> v6;
  for (int i = 0; i < kInboundPerGroup; ++i) v6.push_back(in("q" + std::to_string(i), "2001:db8:" + std::to_string(i) + "::1"));
  EXPECT_EQ(decideSlot(v6, in("n", "2001:db8:ff::1")).kind, SlotVerdict::Refuse);
  EXPECT_EQ(decideSlot(v6, in("n", "2001:db9::1")).kind, SlotVerdict::Admit);
}

// 40 inbound peers from 20 prefixes of 2 each, and n outbound ones.
std::vector<SlotPeer> fullInbound(int outbound) {
  std::vector<SlotPeer> peers;
  for (int i = 0; i < 40; ++i)
    peers.push_back(in("in" + std::to_string(i), "10." + std::to_string(i / 2) + ".0." + std::to_string(i % 2 + 1),
                       std::chrono::seconds(i)));
  for (int i = 0; i < outbound; ++i) peers.push_back(out("out" + std::to_string(i), "192.0.2." + std::to_string(i + 1)));
  return peers;
}

TEST(Slots, OutboundShareIsKept) {
  // 40 inbound: the remaining 8 slots belong to this node's dials.
  auto peers = fullInbound(0);
  EXPECT_EQ(decideSlot(peers, out("o", "192.0.2.99")).kind, SlotVerdict::Admit);
  EXPECT_EQ(decideSlot(peers, in("n", "172.16.0.1")).kind, SlotVerdict::Evict);  // not a free slot
  // With the outbound share met and the table full, a dial gets nothing.
  peers = fullInbound(8);
  EXPECT_EQ(decideSlot(peers, out("o", "192.0.2.99")).kind, SlotVerdict::Refuse);
  // A full table of loopback inbound peers (the plain rule) still yields to an outbound
  // peer only by refusing: loopback peers are never evicted.
  std::vector<SlotPeer> local;
  for (int i = 0; i < 48; ++i) local.push_back(in("l" + std::to_string(i), "127.0.0.1"));
  EXPECT_EQ(decideSlot(local, out("o", "192.0.2.99")).kind, SlotVerdict::Refuse);
  EXPECT_EQ(decideSlot(local, in("n", "127.0.0.2")).kind, SlotVerdict::Refuse);
  local.pop_back();
  EXPECT_EQ(decideSlot(local, in("n", "127.0.0.2")).kind, SlotVerdict::Admit);
}

TEST(Slots, EvictionProtectsDeliverersThenAgeThenDiversity) {
  // 40 inbound: 8 from one /16 (the youngest, "flood"), 32 from 32 other groups.
  std::vector<SlotPeer> peers;
  for (int i = 0; i < 32; ++i) peers.push_back(in("h" + std::to_string(i), "10." + std::to_string(i) + ".0.1", std::chrono::seconds(i)));
  for (int i = 0; i < 8; ++i) peers.push_back(in("f" + std::to_string(i), "203.0.113." + std::to_string(i + 1), std::chrono::seconds(100 + i)));
  // The youngest of the largest prefix goes.
  auto v = decideSlot(peers, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "f7");
  // Also when that group came first: only its longest connected peer is kept for its age.
  auto early = peers;
  for (int i = 0; i < 8; ++i) early[32 + i].since = t0 - std::chrono::seconds(100 - i);
  v = decideSlot(early, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "f7");

  // The same table where the flood delivered blocks and transfers recently: one group earns
  // one place per rule (f3 for blocks, f7 for transfers), and the youngest of the rest goes.
  auto delivered = peers;
  for (int i = 0; i < 4; ++i) delivered[32 + i].lastBlock = t0 + std::chrono::seconds(200 + i);
  for (int i = 4; i < 8; ++i) delivered[32 + i].lastTx = t0 + std::chrono::seconds(200 + i);
  v = decideSlot(delivered, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "f6");
  // With the deliveries spread over 8 groups instead, 4 + 4 of them are protected, the 8
  // longest connected (h0..h7) too, and every group left holds one: the youngest goes.
  auto spread = peers;
  for (int i = 0; i < 8; ++i) spread[32 + i].ip = "10." + std::to_string(50 + i) + ".0.1";
  for (int i = 0; i < 4; ++i) spread[32 + i].lastBlock = t0 + std::chrono::seconds(200 + i);
  for (int i = 4; i < 8; ++i) spread[32 + i].lastTx = t0 + std::chrono::seconds(200 + i);
  v = decideSlot(spread, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "h31");

  // Every inbound peer protected: the newcomer is refused.
  std::vector<SlotPeer> few;
  for (int i = 0; i < 8; ++i) few.push_back(in("old" + std::to_string(i), "10." + std::to_string(9 + i) + ".0.1"));
  for (int i = 0; i < 40; ++i) few.push_back(out("o" + std::to_string(i), "192.0.2." + std::to_string(i + 1)));
  EXPECT_EQ(decideSlot(few, in("n", "172.16.0.1")).kind, SlotVerdict::Refuse);
  // Loopback peers are never chosen.
  std::vector<SlotPeer> mixed = fullInbound(8);
  for (auto& p : mixed)
    if (p.inbound) p.ip = "127.0.0.1";
  EXPECT_EQ(decideSlot(mixed, in("n", "172.16.0.1")).kind, SlotVerdict::Refuse);
}

TEST(Slots, EveryRuleProtectsOnePeerPerGroup) {
  // The flood is the oldest, delivers blocks and transfers and answers heartbeats fastest:
  // each rule still keeps only one of its group (f7 blocks, f6 transfers, f0 the fastest,
  // f1 the oldest), and the youngest of the other four goes.
  std::vector<SlotPeer> peers;
  for (int i = 0; i < 32; ++i) peers.push_back(in("h" + std::to_string(i), "10." + std::to_string(i) + ".0.1", std::chrono::seconds(i)));
  for (int i = 0; i < 8; ++i) {
    SlotPeer f = in("f" + std::to_string(i), "2001:db8:" + std::to_string(i) + "::1", -std::chrono::seconds(100 - i));
    f.lastBlock = t0 + std::chrono::seconds(200 + i);
    f.lastTx = t0 + std::chrono::seconds(300 + i);
    f.ping = std::chrono::milliseconds(1 + i);
    peers.push_back(f);
  }
  auto v = decideSlot(peers, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "f5");

  // Among honest peers of distinct groups the four fastest to answer are kept:
  // h36..h39 answer fastest and stay; h35, measured slower, is the youngest left and goes.
  std::vector<SlotPeer> honest;
  for (int i = 0; i < 40; ++i) honest.push_back(in("h" + std::to_string(i), "10." + std::to_string(i) + ".0.1", std::chrono::seconds(i)));
  for (int i = 36; i < 40; ++i) honest[i].ping = std::chrono::milliseconds(40 - i);
  honest[35].ping = std::chrono::milliseconds(50);  // measured, but slower than four others
  v = decideSlot(honest, in("n", "172.16.0.1"));
  ASSERT_EQ(v.kind, SlotVerdict::Evict);
  EXPECT_EQ(v.evictId, "h35");
}

}  // namespace
}  // namespace kiv
