// The node's bounded tables: the ban table and the seen sets, with the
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
#include "p2p/address_book.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

// "kiv-" followed by 24 lowercase hex digits from a secure random source.
std::string randomPeerID();
// 127.0.0.0/8, ::1 and IPv4 loopback in IPv6 form; text that is not an address is not.
bool isLoopbackIP(std::string_view ip);
// The host part of "host:port", or the whole text when it cannot be split.
std::string hostPart(std::string_view addr);

inline constexpr size_t kMaxBans = 10000;    // bans by address
inline constexpr size_t kMaxIdBans = 1000;   // bans by peer id: worth little, since ids are free
inline constexpr size_t kMaxSeen = 100000;
inline constexpr size_t kMaxSavedPeers = 200;

// bans: "peer:<id>" / "ip:<address>" → record, the two kinds in tables of their own so that
// a flood of fresh peer ids cannot push out a ban by address. Once a table is full, its
// expired (or unreadable) records make room first; then the oldest ban by address leaves
// for a new one, while a new ban by peer id is dropped: no ban in force leaves for one.
class BanTable {
 public:
  explicit BanTable(size_t cap = kMaxBans, size_t idCap = kMaxIdBans) : ipCap_(cap), idCap_(idCap) {}
  // false when the record was dropped (a full table of peer-id bans in force).
  bool put(BanRecord r, WallTime now);
  // The banning record for this key, if any is in force at now.
  const BanRecord* active(const std::string& key, WallTime now) const;
  // Answers for an IP address and a peer id (either may be empty); loopback addresses are
  // never banned by address.
  std::optional<std::string> isBanned(std::string_view ip, std::string_view peerID, WallTime now) const;
  size_t size() const { return ip_.size() + id_.size(); }
  size_t idBans() const { return id_.size(); }
  bool contains(const std::string& key) const { return table(key).count(key) != 0; }
  template <class F>
  void forEach(F&& f) const {
    for (const auto& [k, r] : ip_) f(r);
    for (const auto& [k, r] : id_) f(r);
  }

 private:
  using Map = std::unordered_map<std::string, BanRecord>;
  static bool byId(const std::string& key) { return key.starts_with("peer:"); }
  Map& table(const std::string& key) { return byId(key) ? id_ : ip_; }
  const Map& table(const std::string& key) const { return byId(key) ? id_ : ip_; }
  size_t ipCap_, idCap_;
  Map ip_, id_;
};

// A set of recent keys; the oldest entries leave first once it is full.
class SeenSet {
 public:
  explicit SeenSet(size_t cap = kMaxSeen) : cap_(cap) {}
  bool contains(const std::string& k) const { return set_.count(k) != 0; }
  // Adds k; true when it was new.
  bool insert(const std::string& k);
  // Forgets k; its place in the order is given up when it comes to leave.
  void erase(const std::string& k) { set_.erase(k); }
  size_t size() const { return set_.size(); }

 private:
  size_t cap_;
  std::unordered_set<std::string> set_;
  std::deque<std::string> order_;
};

// For the most recent blocks, the peers that sent this node a copy: they hold the block and
// are not sent it again. Bounded in blocks (the oldest leave first) and in peers per block.
class BlockHolders {
 public:
  explicit BlockHolders(size_t blocks = 256, size_t perBlock = 64) : cap_(blocks), perBlock_(perBlock) {}
  void add(const std::string& hash, const std::string& peer);
  bool holds(const std::string& hash, const std::string& peer) const;

 private:
  size_t cap_, perBlock_;
  std::unordered_map<std::string, std::vector<std::string>> by_;
  std::deque<std::string> order_;
};

// The peer book file: an indented JSON array of at most 200 addresses ("[]" when empty).
std::string encodePeersFile(const std::vector<std::string>& addrs);
// The trimmed, non-empty entries, or nullopt when the text is not an array of texts.
std::optional<std::vector<std::string>> parsePeersFile(std::string_view text);

}  // namespace kiv
