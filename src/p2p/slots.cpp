#include "p2p/slots.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <set>

#include "core/text.hpp"
#include "p2p/tables.hpp"

namespace kiv {

std::string addressGroup(std::string_view ip) {
  namespace aip = boost::asio::ip;
  boost::system::error_code ec;
  auto a = aip::make_address(std::string(ip), ec);
  if (ec) return "?:" + std::string(ip);
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = aip::make_address_v4(aip::v4_mapped, a.to_v6());
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return "4:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]);
  }
  auto b = a.to_v6().to_bytes();
  return "6:" + hexEncode(b.data(), 6);
}

bool slotExempt(const SlotPeer& p) { return p.ip.empty() || isLoopbackIP(p.ip); }

namespace {

using Time = SlotPeer::Time;

// The inbound peer to evict, or nullptr when every one is protected: those that delivered
// blocks or transfers most recently, then the longest connected (one per prefix); of the
// rest, the youngest of the network prefix that holds the most of them.
const SlotPeer* chooseVictim(const std::vector<SlotPeer>& peers) {
  std::vector<const SlotPeer*> c;
  for (const auto& p : peers)
    if (p.inbound && !slotExempt(p)) c.push_back(&p);
  auto protect = [&c](int n, auto key) {
    // Keeps out the n peers with the greatest key; a key at the epoch protects nobody.
    std::sort(c.begin(), c.end(), [&](const SlotPeer* a, const SlotPeer* b) { return key(*a) > key(*b); });
    size_t k = 0;
    while (k < c.size() && static_cast<int>(k) < n && key(*c[k]) != Time{}) ++k;
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(k));
  };
  protect(kProtectBlockPeers, [](const SlotPeer& p) { return p.lastBlock; });
  protect(kProtectTxPeers, [](const SlotPeer& p) { return p.lastTx; });
  // The longest connected, one per network prefix: peers that came first from one prefix
  // are not all kept for having come first.
  std::sort(c.begin(), c.end(), [](const SlotPeer* a, const SlotPeer* b) { return a->since < b->since; });
  std::set<std::string> kept;
  for (auto it = c.begin(); it != c.end() && static_cast<int>(kept.size()) < kProtectLongest;)
    it = kept.insert(addressGroup((*it)->ip)).second ? c.erase(it) : std::next(it);
  if (c.empty()) return nullptr;
  std::map<std::string, std::vector<const SlotPeer*>> groups;
  for (const auto* p : c) groups[addressGroup(p->ip)].push_back(p);
  const std::vector<const SlotPeer*>* pick = nullptr;
  Time pickYoungest{};
  for (auto& [g, members] : groups) {
    Time youngest = (*std::max_element(members.begin(), members.end(), [](auto* a, auto* b) {
                      return a->since < b->since;
                    }))->since;
    if (!pick || members.size() > pick->size() || (members.size() == pick->size() && youngest > pickYoungest)) {
      pick = &members;
      pickYoungest = youngest;
    }
  }
  return *std::max_element(pick->begin(), pick->end(), [](auto* a, auto* b) { return a->since < b->since; });
}

SlotVerdict evictOrRefuse(const std::vector<SlotPeer>& peers) {
  if (const SlotPeer* v = chooseVictim(peers)) return {SlotVerdict::Evict, v->id};
  return {SlotVerdict::Refuse, {}};
}

}  // namespace

SlotVerdict decideSlot(const std::vector<SlotPeer>& peers, const SlotPeer& newcomer, int maxPeers) {
  const int total = static_cast<int>(peers.size());
  int outbound = 0, sameAddr = 0, samePrefix = 0;
  const std::string group = addressGroup(newcomer.ip);
  for (const auto& p : peers) {
    if (!p.inbound) {
      ++outbound;
      continue;
    }
    if (slotExempt(p)) continue;
    if (p.ip == newcomer.ip) ++sameAddr;
    if (addressGroup(p.ip) == group) ++samePrefix;
  }
  if (!newcomer.inbound) {
    if (total < maxPeers) return {SlotVerdict::Admit, {}};
    return outbound < kOutboundSlots ? evictOrRefuse(peers) : SlotVerdict{};
  }
  if (slotExempt(newcomer)) return total < maxPeers ? SlotVerdict{SlotVerdict::Admit, {}} : SlotVerdict{};
  if (sameAddr >= kInboundPerAddress || samePrefix >= kInboundPerPrefix) return {};
  const int reserved = std::max(0, kOutboundSlots - outbound);
  if (total + reserved < maxPeers) return {SlotVerdict::Admit, {}};
  return evictOrRefuse(peers);
}

}  // namespace kiv
