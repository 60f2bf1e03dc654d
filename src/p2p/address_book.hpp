// The peer book: every address the node knows, where it learned each one, and how dialling
// it went. Addresses learned from peers are checked for form and kind, and one source
// network can fill only a bounded share of the book; an address that keeps failing is
// forgotten, except the seeds and --peers, which stay and are always eligible. Dials back
// off per address. Not locked here: the node's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.hpp"

namespace kiv {

inline constexpr size_t kMaxKnownAddrs = 10000;
inline constexpr int kForgetFresh = 3;  // failures in a row that drop an address never reached
inline constexpr int kForgetGood = 8;   // ... one that once held a lasting connection

// A "host:port" a peer may tell us of: a port from 1 to 65535 in decimal, and a host that is
// an IP address (IPv6 in brackets) or a name of letters, digits, '-' and '.'.
bool validPeerAddr(std::string_view addr);
// One text per node address: IP literals in their standard form (IPv4 in IPv6 form as
// IPv4), names in lower case; the text itself when it is not a valid address.
std::string canonicalAddr(std::string_view addr);
// Loopback, unspecified or multicast hosts (and the name "localhost"): no use to a node
// that did not learn them from its own host.
bool localOnlyAddr(std::string_view addr);
// The network group an outbound dial to addr counts in, so that this node's own peers come
// from many operators: the group of a public IP literal; empty (no limit) for names and for
// loopback, private and link-local hosts, where a local network's nodes live.
std::string dialGroup(std::string_view addr);

// The wait before the next dial of an address doubles from `base` with each failure. A
// pinned address that did not answer at all is tried again at about every dial pass (a
// refused connection costs nothing, and an operator's peer that restarts is back at once);
// one that answered and then dropped us (full, a duplicate, a failed handshake) waits
// longer, since each such dial costs both ends a post-quantum handshake.
struct DialBackoff {
  std::chrono::steady_clock::duration base = std::chrono::seconds(2);
  std::chrono::steady_clock::duration capPinned = std::chrono::seconds(4);
  std::chrono::steady_clock::duration capPinnedAnswered = std::chrono::minutes(2);
  std::chrono::steady_clock::duration cap = std::chrono::minutes(15);
};

struct AddrEntry {
  using Steady = std::chrono::steady_clock::time_point;
  WallTime recorded{};  // when the address was last recorded
  std::string source;   // the network of the peer that told us; empty for our own knowledge
  bool pinned = false;  // a seed or --peers entry
  bool good = false;    // "tried": a connection to it once lasted (here or before a restart)
  bool anchor = false;  // an outbound peer that delivered blocks before the last stop
  int failures = 0;     // dials in a row that failed or did not last
  Steady retryAt{};     // not dialled before
};

class AddrBook {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  explicit AddrBook(size_t cap = kMaxKnownAddrs) : cap_(cap) {}

  // Our own knowledge (the file, a peer's announced address): false when the address was
  // not there and the book is full.
  bool record(const std::string& addr, WallTime now);
  // A seed or --peers entry: kept whatever happens, and always eligible.
  void pin(const std::string& addr, WallTime now);
  // Addresses that held a lasting connection, and the outbound peers that delivered blocks,
  // before a restart: dialled before what peers taught. Taken even when the book is full.
  void markTried(const std::string& addr, WallTime now);
  void markAnchor(const std::string& addr, WallTime now);
  // Up to n tried addresses (anchors first), for the file that outlives a restart.
  std::vector<std::string> tried(size_t n) const;
  // An address a peer at sourceIP told us of. false when it is not taken: known already,
  // malformed, local-only from a peer not on loopback, the source's share used up, or the
  // book full.
  bool learn(const std::string& addr, std::string_view sourceIP, WallTime now);

  bool contains(const std::string& addr) const { return m_.count(addr) != 0; }
  size_t size() const { return m_.size(); }
  bool full() const { return m_.size() >= cap_; }
  const std::unordered_map<std::string, AddrEntry>& entries() const { return m_; }
  // The most addresses learned from one source network.
  size_t sourceShare() const { return std::max<size_t>(64, cap_ / 16); }

  // Up to n addresses due for a dial, in random order: pinned ones first, then anchors, then
  // tried and learned ones, two tried for each learned one. skip drops candidates. Apart from
  // pinned ones, at most one address per dialGroup is picked, and none of a group in
  // groupsTaken (the groups of this node's outbound peers).
  std::vector<std::string> pickDials(size_t n, Steady now, const std::function<bool(const std::string&)>& skip,
                                     std::mt19937_64& rng,
                                     const std::unordered_set<std::string>& groupsTaken = {}) const;
  // A dial that failed or a connection that did not last: the next dial waits longer, and
  // an address that keeps failing is forgotten unless pinned.
  // answered: the TCP connection was made (and then failed or did not last).
  void dialFailed(const std::string& addr, Steady now, const DialBackoff& b = {}, bool answered = false);
  // A connection that lasted: the address is good and dialled again at once when it drops.
  void connectionLasted(const std::string& addr);

 private:
  void erase(std::unordered_map<std::string, AddrEntry>::iterator it);
  size_t cap_;
  std::unordered_map<std::string, AddrEntry> m_;
  std::unordered_map<std::string, size_t> perSource_;
};

}  // namespace kiv
