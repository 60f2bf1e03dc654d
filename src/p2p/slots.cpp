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
  // A private network's addresses say nothing of operators: its hosts are told apart by
  // the finer prefix a site gives one of its networks.
  const bool priv = privateAddress(a);
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::string g = "4:" + std::to_string(b[0]) + "." + std::to_string(b[1]);
    return priv ? g + "." + std::to_string(b[2]) : g;
  }
  auto b = a.to_v6().to_bytes();
  return "6:" + hexEncode(b.data(), priv ? 6 : 4);
}

bool privateAddress(const boost::asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168) ||
           (b[0] == 169 && b[1] == 254) || (b[0] == 100 && (b[1] & 0xc0) == 64);
  }
  auto b = a.to_v6().to_bytes();
  return (b[0] & 0xfe) == 0xfc || a.to_v6().is_link_local();
}

bool slotExempt(const SlotPeer& p) { return p.ip.empty() || isLoopbackIP(p.ip); }

namespace {

using Time = SlotPeer::Time;

// The inbound peer to evict, or nullptr when every one is protected: per network group, the
// one that delivered blocks most recently, then transfers, the fastest to answer a heartbeat
// and the longest connected, a few groups each; of the rest, the youngest of the network
// group that holds the most of them.
const SlotPeer* chooseVictim(const std::vector<SlotPeer>& peers) {
  std::vector<const SlotPeer*> c;
  for (const auto& p : peers)
    if (p.inbound && !slotExempt(p)) c.push_back(&p);
  // Keeps out the best by `better` of up to n groups, one each; `counts` says whether a
  // peer has earned the rule at all.
  auto protect = [&c](int n, auto better, auto counts) {
    std::stable_sort(c.begin(), c.end(), [&](const SlotPeer* a, const SlotPeer* b) { return better(*a, *b); });
    std::set<std::string> kept;
    for (auto it = c.begin(); it != c.end() && static_cast<int>(kept.size()) < n;) {
      if (counts(**it) && kept.insert(addressGroup((*it)->ip)).second) it = c.erase(it);
      else ++it;
    }
  };
  protect(kProtectBlockPeers, [](const SlotPeer& a, const SlotPeer& b) { return a.lastBlock > b.lastBlock; },
          [](const SlotPeer& p) { return p.lastBlock != Time{}; });
  protect(kProtectTxPeers, [](const SlotPeer& a, const SlotPeer& b) { return a.lastTx > b.lastTx; },
          [](const SlotPeer& p) { return p.lastTx != Time{}; });
  protect(kProtectFastest, [](const SlotPeer& a, const SlotPeer& b) {
            // An unmeasured peer sorts last.
            if ((a.ping == a.ping.zero()) != (b.ping == b.ping.zero())) return b.ping == b.ping.zero();
            return a.ping < b.ping;
          },
          [](const SlotPeer& p) { return p.ping != p.ping.zero(); });
  protect(kProtectLongest, [](const SlotPeer& a, const SlotPeer& b) { return a.since < b.since; },
          [](const SlotPeer&) { return true; });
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
  int outbound = 0, sameAddr = 0, sameGroup = 0;
  const std::string group = addressGroup(newcomer.ip);
  for (const auto& p : peers) {
    if (!p.inbound) {
      ++outbound;
      continue;
    }
    if (slotExempt(p)) continue;
    if (p.ip == newcomer.ip) ++sameAddr;
    if (addressGroup(p.ip) == group) ++sameGroup;
  }
  if (!newcomer.inbound) {
    if (total < maxPeers) return {SlotVerdict::Admit, {}};
    return outbound < kOutboundSlots ? evictOrRefuse(peers) : SlotVerdict{};
  }
  if (slotExempt(newcomer)) return total < maxPeers ? SlotVerdict{SlotVerdict::Admit, {}} : SlotVerdict{};
  if (sameAddr >= kInboundPerAddress || sameGroup >= kInboundPerGroup) return {};
  const int reserved = std::max(0, kOutboundSlots - outbound);
  if (total + reserved < maxPeers) return {SlotVerdict::Admit, {}};
  return evictOrRefuse(peers);
}

}  // namespace kiv
