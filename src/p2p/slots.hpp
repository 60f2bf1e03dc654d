// Who gets one of the node's 48 peer slots. Inbound peers from one address or one network
// group (what one operator is usually given: an IPv4 /16, an IPv6 /32) take only a few; a share of the slots stays free for this node's own dials; and
// when the inbound slots are full, a newcomer takes the place of the inbound peer worth
// least to the node instead of being turned away. Loopback peers (a local operator's
// tools) keep the plain rule: any free slot, never evicted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "p2p/limits.hpp"

namespace kiv {

inline constexpr int kInboundPerAddress = 2;   // registered inbound peers from one address
inline constexpr int kInboundPerGroup = 16;    // ... from one network group
// Inbound peers kept from eviction, each rule one peer per network group, so that an attacker
// with many addresses of one operator's block earns at most one place per rule.
inline constexpr int kProtectBlockPeers = 4;   // most recent deliverers of valid blocks
inline constexpr int kProtectTxPeers = 4;      // ... of valid transfers
inline constexpr int kProtectFastest = 4;      // lowest heartbeat round trip
inline constexpr int kProtectLongest = 8;      // longest connected

// The network a peer address belongs to: "4:a.b" (/16) or "6:" and the first 32 bits of an
// IPv6 address; in private ranges (RFC 1918, shared, link-local, unique local) the finer
// /24 ("4:a.b.c") or /48. IPv4 in IPv6 form counts as IPv4. Text that is not an address is
// its own group.
std::string addressGroup(std::string_view ip);
// Private, shared, link-local or unique local (not loopback).
bool privateAddress(const boost::asio::ip::address& a);

// A peer as the slot rules see it.
struct SlotPeer {
  using Time = std::chrono::steady_clock::time_point;
  std::string id;
  std::string ip;  // the remote address
  bool inbound = false;
  Time since{};      // registered
  Time lastBlock{};  // last valid block or branch it delivered; the epoch when none
  Time lastTx{};     // last valid transfer it delivered
  std::chrono::steady_clock::duration ping{};  // least heartbeat round trip; zero when none yet
};

// Loopback and unknown sources are exempt from the address and prefix rules.
bool slotExempt(const SlotPeer& p);

struct SlotVerdict {
  enum Kind { Admit, Evict, Refuse } kind = Refuse;
  std::string evictId;  // Evict: the peer whose slot the newcomer takes
};

// The verdict for a newcomer, given the registered peers (the newcomer's id is not among them).
SlotVerdict decideSlot(const std::vector<SlotPeer>& peers, const SlotPeer& newcomer, int maxPeers = 48);

}  // namespace kiv
