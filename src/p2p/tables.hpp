// The node's bounded tables: the peer book, the ban table and the seen sets, with the
// peer id, the loopback test and the peer-book file form. Not locked here: the node's
// lock guards them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

// "kiv-" followed by 24 lowercase hex digits from a secure random source.
std::string randomPeerID();
// 127.0.0.0/8, ::1 and IPv4 loopback in IPv6 form; text that is not an address is not.
bool isLoopbackIP(std::string_view ip);
// The host part of "host:port", or the whole text when it cannot be split.
std::string hostPart(std::string_view addr);

inline constexpr size_t kMaxKnownAddrs = 10000;
inline constexpr size_t kMaxBans = 10000;
inline constexpr size_t kMaxSeen = 100000;
inline constexpr size_t kMaxSavedPeers = 200;

// knownAddrs: address → when it was last recorded. A full book takes no new addresses.
class AddrBook {
 public:
  explicit AddrBook(size_t cap = kMaxKnownAddrs) : cap_(cap) {}
  // false when the address was not there and the book is full.
  bool record(const std::string& addr, WallTime now);
  bool contains(const std::string& addr) const { return m_.count(addr) != 0; }
  size_t size() const { return m_.size(); }
  bool full() const { return m_.size() >= cap_; }
  const std::unordered_map<std::string, WallTime>& entries() const { return m_; }

 private:
  size_t cap_;
  std::unordered_map<std::string, WallTime> m_;
};

// bans: "peer:<id>" / "ip:<address>" → record. Once full, expired (or unreadable) records
// make room first, then the oldest ban.
class BanTable {
 public:
  explicit BanTable(size_t cap = kMaxBans) : cap_(cap) {}
  void put(BanRecord r, WallTime now);
  // The banning record for this key, if any is in force at now.
  const BanRecord* active(const std::string& key, WallTime now) const;
  // Answers for an IP address and a peer id (either may be empty); loopback addresses are
  // never banned by address.
  std::optional<std::string> isBanned(std::string_view ip, std::string_view peerID, WallTime now) const;
  size_t size() const { return m_.size(); }
  const std::unordered_map<std::string, BanRecord>& records() const { return m_; }

 private:
  void makeRoom(WallTime now);
  size_t cap_;
  std::unordered_map<std::string, BanRecord> m_;
};

// A set of recent keys; the oldest entries leave first once it is full.
class SeenSet {
 public:
  explicit SeenSet(size_t cap = kMaxSeen) : cap_(cap) {}
  bool contains(const std::string& k) const { return set_.count(k) != 0; }
  // Adds k; true when it was new.
  bool insert(const std::string& k);
  size_t size() const { return set_.size(); }

 private:
  size_t cap_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

// The peer book file: an indented JSON array of at most 200 addresses ("[]" when empty).
std::string encodePeersFile(const std::vector<std::string>& addrs);
// The trimmed, non-empty entries, or nullopt when the text is not an array of texts.
std::optional<std::vector<std::string>> parsePeersFile(std::string_view text);

}  // namespace kiv
