/*
 * Keeps bans, recently seen keys and block senders in tables that stop growing at a cap, and reads
 * and writes the list of peer addresses. Bans are filed by their key's prefix and checked against
 * their expiry when looked up, so an expired one can stay stored without effect. The other two
 * tables pair a hash table with a queue of keys, which decides what leaves first.
 */
#include "p2p/tables.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "core/json_read.hpp"
#include "core/json_write.hpp"
#include "core/text.hpp"
#include "net/host_port.hpp"

namespace kiv {

std::string randomPeerID() {
  uint8_t b[12];
  if (RAND_bytes(b, sizeof b) != 1) {
    // The secure source failing is fatal for an identity; never fall back to a weak one.
    throw std::runtime_error("random source failed");
  }
  return "kiv-" + hexEncode(b, sizeof b);
}

bool isLoopbackIP(std::string_view ip) {
  // Zone suffixes such as ::1%lo count as no address here, whatever make_address would accept.
  if (ip.empty() || ip.find('%') != std::string_view::npos) return false;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(ip), ec);
  if (ec) return false;
  if (a.is_v4()) return a.to_v4().is_loopback();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).is_loopback();
  return v6.is_loopback();
}

std::string hostPart(std::string_view addr) {
  if (auto hp = splitHostPort(addr)) return hp->host;
  return std::string(addr);
}

namespace {
// An expiry that does not parse gives a ban no force, and one equal to now has already ended.
bool inForce(const BanRecord& r, WallTime now) {
  auto exp = parseRfc3339(r.ExpiresAt);
  return exp && now < *exp;
}
}  // namespace

bool BanTable::put(BanRecord r, WallTime now) {
  Map& m = table(r.Key);
  auto it = m.find(r.Key);
  if (it != m.end()) {
    // A key already present is overwritten before the cap is looked at, since it takes no extra
    // room.
    it->second = std::move(r);
    return true;
  }
  const size_t cap = &m == &id_ ? idCap_ : ipCap_;
  if (m.size() >= cap)
    for (auto e = m.begin(); e != m.end();) e = inForce(e->second, now) ? std::next(e) : m.erase(e);
  if (m.size() >= cap) {
    if (&m == &id_) return false;
    auto oldest = m.begin();
    for (auto e = m.begin(); e != m.end(); ++e)
      if (e->second.BannedAt < oldest->second.BannedAt) oldest = e;  // same RFC 3339 form: text order is time order
    m.erase(oldest);
  }
  std::string key = r.Key;
  m.emplace(std::move(key), std::move(r));
  return true;
}

const BanRecord* BanTable::active(const std::string& key, WallTime now) const {
  const Map& m = table(key);
  auto it = m.find(key);
  if (it == m.end() || !inForce(it->second, now)) return nullptr;
  // The pointer leads into the table and is good only until the record is erased; isBanned copies
  // the reason out for that.
  return &it->second;
}

std::optional<std::string> BanTable::isBanned(std::string_view ip, std::string_view peerID, WallTime now) const {
  if (!peerID.empty())
    if (auto r = active("peer:" + std::string(peerID), now)) return r->Reason;
  if (!ip.empty() && !isLoopbackIP(ip))
    if (auto r = active("ip:" + std::string(ip), now)) return r->Reason;
  return std::nullopt;
}

bool SeenSet::insert(const std::string& k) {
  // Seeing a key again does not refresh its place, so its age counts from insertion.
  if (!set_.insert(k).second) return false;
  order_.push_back(k);
  while (order_.size() > cap_) {
    set_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::string encodePeersFile(const std::vector<std::string>& addrs) {
  json::Writer w(2);
  w.beginArray();
  size_t n = std::min(addrs.size(), kMaxSavedPeers);
  for (size_t i = 0; i < n; ++i) w.string(addrs[i]);
  w.endArray();
  return w.take();
}

std::optional<std::vector<std::string>> parsePeersFile(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::nullopt;
  std::vector<std::string> out;
  // JSON null gives an empty list, while text that does not parse gives nullopt.
  if (doc->is_null()) return out;
  simdjson::dom::array arr;
  if (doc->get_array().get(arr)) return std::nullopt;
  for (json::Element e : arr) {
    if (e.is_null()) continue;  // reads as an empty entry, which is skipped
    std::string_view s;
    if (e.get_string().get(s)) return std::nullopt;
    auto t = trimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

void BlockHolders::add(const std::string& hash, const std::string& peer) {
  auto it = by_.find(hash);
  if (it == by_.end()) {
    // Room is made only for a new hash; a further peer for a known block neither evicts anything
    // nor renews the block's place.
    while (by_.size() >= cap_ && !order_.empty()) {
      by_.erase(order_.front());
      order_.pop_front();
    }
    it = by_.emplace(hash, std::vector<std::string>{}).first;
    order_.push_back(hash);
  }
  auto& ids = it->second;
  if (ids.size() < perBlock_ && std::find(ids.begin(), ids.end(), peer) == ids.end()) ids.push_back(peer);
}

bool BlockHolders::holds(const std::string& hash, const std::string& peer) const {
  auto it = by_.find(hash);
  return it != by_.end() && std::find(it->second.begin(), it->second.end(), peer) != it->second.end();
}

}  // namespace kiv
