// The book's memory across restarts: the anchors (anchors.json) and the addresses that once
// held a lasting connection (tried.json), both in the format of peers.json. peers.json
// itself lists addresses only, so these two say which of them this node trusted.
#include "p2p/anchors.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

std::vector<std::string> chooseAnchors(std::vector<AnchorPeer> outbound, size_t n) {
  std::erase_if(outbound, [](const AnchorPeer& p) { return p.addr.empty(); });
  std::stable_sort(outbound.begin(), outbound.end(), [](const AnchorPeer& a, const AnchorPeer& b) {
    if (a.lastBlock != b.lastBlock) return a.lastBlock > b.lastBlock;  // the epoch sorts last
    return a.since < b.since;
  });
  std::vector<std::string> out;
  for (auto& p : outbound) {
    if (out.size() >= n) break;
    if (std::find(out.begin(), out.end(), p.addr) == out.end()) out.push_back(std::move(p.addr));
  }
  return out;
}

namespace {

constexpr size_t kMaxBookFileBytes = 4u << 20;  // the files we write are far smaller

std::optional<std::vector<std::string>> readAddrFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxBookFileBytes) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  return parsePeersFile(text);
}

}  // namespace

std::string P2PNode::Impl::bookFilePath(const char* name) const {
  return (std::filesystem::path(cfg.DataDir) / name).string();
}

void P2PNode::Impl::loadTrustFiles() {
  auto tried = readAddrFile(bookFilePath("tried.json"));
  auto anchors = readAddrFile(bookFilePath("anchors.json"));
  auto now = std::chrono::system_clock::now();
  std::unique_lock lk(mu);
  if (tried)
    for (size_t i = 0; i < tried->size() && i < kMaxSavedPeers; ++i) knownAddrs.markTried((*tried)[i], now);
  if (anchors) {
    for (size_t i = 0; i < anchors->size() && i < kAnchors; ++i) knownAddrs.markAnchor((*anchors)[i], now);
    std::lock_guard saved(savedAnchors.mu);
    savedAnchors.list.assign(anchors->begin(), anchors->begin() + static_cast<std::ptrdiff_t>(std::min(anchors->size(), kAnchors)));
  }
}

void P2PNode::Impl::saveTried() {
  std::vector<std::string> addrs;
  {
    std::shared_lock lk(mu);
    addrs = knownAddrs.tried(kMaxSavedPeers);
  }
  (void)replaceFile(bookFilePath("tried.json"), encodePeersFile(addrs), 0644);
}

void P2PNode::Impl::saveAnchors() {
  std::vector<AnchorPeer> out;
  {
    std::shared_lock lk(mu);
    for (const auto& [id, p] : peers)
      if (!p->inbound) out.push_back(AnchorPeer{p->dialAddr, p->lastBlockAt, p->registeredAt});
  }
  auto anchors = chooseAnchors(std::move(out));
  std::sort(anchors.begin(), anchors.end());  // a new order of the same peers is no change
  // A node alone (just started, or cut off) keeps the anchors it had.
  std::lock_guard lk(savedAnchors.mu);
  if (anchors.empty() || anchors == savedAnchors.list) return;
  if (replaceFile(bookFilePath("anchors.json"), encodePeersFile(anchors), 0644).ok()) savedAnchors.list = std::move(anchors);
}

void P2PNode::Impl::rememberOutbound() {
  const auto now = SteadyClock::now();
  {
    std::unique_lock lk(mu);
    for (const auto& [id, p] : peers)
      if (!p->inbound && !p->dialAddr.empty() && p->registeredAt != SteadyClock::time_point{} &&
          now - p->registeredAt >= timings.lasting)
        knownAddrs.connectionLasted(p->dialAddr);
  }
  saveAnchors();
}

}  // namespace kiv
