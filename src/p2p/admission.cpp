// The node's side of a connection's registration and end: peer slots, the book's
// addresses learned from peers, and the outcome of dials.
#include "core/text.hpp"
#include "net/host_port.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

namespace {

SlotPeer slotView(const p2pPeer& p) {
  return SlotPeer{p.id, p.remoteIP, p.inbound, p.registeredAt, p.lastBlockAt, p.lastTxAt, p.minPing};
}

// The address a peer announces, as it can be dialled: an unspecified host (a node that
// listens on every interface) stands for the address the peer connected from.
std::string dialableListenAddr(const p2pPeer& p) {
  auto hp = splitHostPort(p.listenAddr);
  if (!hp || p.remoteIP.empty()) return p.listenAddr;
  if (hp->host.empty() || hp->host == "0.0.0.0" || hp->host == "::") return joinHostPort(p.remoteIP, hp->port);
  return p.listenAddr;
}

}  // namespace

bool P2PNode::Impl::registerPeer(const std::shared_ptr<p2pPeer>& p, const P2PFrame& h) {
  std::shared_ptr<p2pPeer> evicted;
  {
    std::unique_lock lk(mu);
    p->height = h.Height;
    p->headHash = h.HeadHash;
    p->cumWork = h.CumWork;
    if (p->isClosed() || peers.count(p->id)) return false;
    p->registeredAt = SteadyClock::now();
    std::vector<SlotPeer> view;
    view.reserve(peers.size());
    for (const auto& [id, q] : peers) view.push_back(slotView(*q));
    SlotVerdict v = decideSlot(view, slotView(*p), kMaxPeers);
    if (v.kind == SlotVerdict::Refuse) return false;
    if (v.kind == SlotVerdict::Evict) {
      auto it = peers.find(v.evictId);
      if (it == peers.end()) return false;
      evicted = std::move(it->second);
      peers.erase(it);
    }
    peers[p->id] = p;
    if (!p->listenAddr.empty()) {
      // A loopback peer's word is our own host's; any other peer's address passes the
      // checks of an address it told us of.
      auto now = std::chrono::system_clock::now();
      if (slotExempt(slotView(*p))) {
        knownAddrs.record(p->listenAddr, now);
      } else {
        std::string a = dialableListenAddr(*p);
        if (knownAddrs.contains(a)) knownAddrs.record(a, now);
        else knownAddrs.learn(a, p->remoteIP, now);
      }
    }
  }
  if (evicted) {
    counts.evictedPeers.fetch_add(1);
    evicted->close();
  }
  return true;
}

bool P2PNode::Impl::learnAddrs(p2pPeer& p, const std::vector<std::string>& addrs) {
  // One answer to the request sent at registration, and a few more.
  if (++p.pexResps > 1 + kUnsolicitedPexResps) {
    counts.droppedPexResps.fetch_add(1);
    return false;
  }
  bool added = false;
  std::unique_lock lk(mu);
  auto now = std::chrono::system_clock::now();
  for (const auto& raw : addrs) {
    std::string a(trimSpace(raw));
    if (a.empty() || a.size() > kMaxPexAddrLen || a == cfg.AdvertiseAddr) continue;
    if (knownAddrs.learn(a, p.remoteIP, now)) added = true;
  }
  return added;
}

void P2PNode::Impl::noteConnEnd(const std::string& dialled, SteadyClock::time_point registeredAt, bool answered) {
  if (dialled.empty() || ctx.done()) return;  // the node's end is no fault of the address
  const auto now = SteadyClock::now();
  const bool lasted = registeredAt != SteadyClock::time_point{} && now - registeredAt >= timings.lasting;
  std::unique_lock lk(mu);
  if (lasted) knownAddrs.connectionLasted(dialled);
  else knownAddrs.dialFailed(dialled, now, timings.backoff, answered);
}

void P2PNode::Impl::noteDelivered(const std::string& id, bool block) {
  auto it = peers.find(id);
  if (it == peers.end()) return;
  (block ? it->second->lastBlockAt : it->second->lastTxAt) = SteadyClock::now();
}

}  // namespace kiv
