// Blocks larger than a standard frame between node links, the sending side: the header and
// transfer ids go out in a "block_head" frame, and a peer's "get_block_txs" is answered with
// the transfers it lacks. A peer that speaks only the standard frames is not sent such a
// block at all: no frame it takes could carry it.
#include "p2p/link_frames.hpp"
#include "p2p/node_impl.hpp"

namespace kiv {

namespace {

// Transfers go in frames of at most this much text, well inside the send queue's bound,
// so that relays keep flowing beside them.
constexpr size_t kBlockTxsFrameBytes = 1u << 20;

std::string blockHeadText(const Block& b) {
  Block head = b;
  head.P2PTxs.clear();
  LinkFrame f;
  f.Type = std::string(kBlockHeadFrame);
  f.Block = std::move(head);
  auto text = json::encode(f);
  return text ? std::move(text).value() : std::string();
}

}  // namespace

void P2PNode::Impl::relayLargeBlock(const std::vector<std::shared_ptr<p2pPeer>>& to, std::shared_ptr<const Block> b) {
  std::vector<std::shared_ptr<p2pPeer>> links;
  for (const auto& p : to)
    if (p->nodeLink) links.push_back(p);
  if (links.empty()) return;
  largeBlocks.put(b);
  const std::string text = blockHeadText(*b);
  if (text.empty() || text.size() > kMaxFrameSize) return;
  auto w = std::make_shared<const std::string>(frameWire(text));
  for (const auto& p : links) (void)p->sendWire(w, false);
}

std::vector<std::string> P2PNode::Impl::answerBlockTxs(const std::string& hash, const std::vector<std::string>& ids) {
  std::shared_ptr<const Block> b = largeBlocks.get(hash);
  if (!b) {
    if (auto h = chain.heightOf(hash)) {
      auto got = chain.getBlocks(*h, 1);
      if (!got.empty() && got[0].Hash == hash) b = std::make_shared<const Block>(std::move(got[0]));
    }
  }
  json::Writer hw;
  hw.string(hash);
  const std::string head = "{\"type\":\"block_txs\",\"hash\":" + hw.take();
  std::vector<std::string> out;
  if (!b) {
    out.push_back(head + "}");  // no transfers: the asker gives up at once
    return out;
  }
  std::unordered_map<std::string, const P2PTx*> byId;
  for (size_t i = 0; i < b->P2PTxs.size(); ++i) {
    const P2PTx& tx = b->P2PTxs[i];
    byId.emplace(i < b->TxIds.size() ? b->TxIds[i] : ComputeID(tx), &tx);
  }
  std::string cur;
  auto flush = [&] {
    if (cur.empty()) return;
    out.push_back(head + ",\"txs\":[" + cur + "]}");
    cur.clear();
  };
  for (const auto& id : ids) {
    auto it = byId.find(id);
    if (it == byId.end()) continue;
    auto text = json::encode(*it->second);
    if (!text || text->size() + head.size() + 16 > kMaxLinkFrameSize) continue;
    if (!cur.empty() && head.size() + cur.size() + text->size() + 16 > kBlockTxsFrameBytes) flush();
    if (!cur.empty()) cur += ',';
    cur += *text;
  }
  flush();
  if (out.empty()) out.push_back(head + "}");
  return out;
}

}  // namespace kiv
