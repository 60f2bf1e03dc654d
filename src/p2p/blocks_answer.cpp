// Answers to "get_blocks": a page of heavy blocks is far larger than the one frame it
// must fit in, so the answer is built from the hashes of the page, each block's text
// taken from the encoded-block cache or encoded from a single copied block; the blocks
// after a cut answer are encoded ahead for the next request.
#include "p2p/node_impl.hpp"

namespace kiv {

BlockTexts::Text P2PNode::Impl::blockText(const Block& b) {
  if (auto t = blockTexts.get(b.Hash)) return t;
  auto text = json::encode(b);
  if (!text) return nullptr;
  auto t = std::make_shared<const std::string>(std::move(text).value());
  blockTexts.put(b.Hash, t);
  return t;
}

// The text of the block at height h, which held `hash` when the page was listed; null
// when it no longer does (a branch was adopted in between: the answer ends at the seam).
BlockTexts::Text P2PNode::Impl::blockTextAt(int64_t h, const std::string& hash) {
  if (auto t = blockTexts.get(hash)) return t;
  auto got = chain.getBlocks(h, 1);
  if (got.empty() || got[0].Hash != hash) return nullptr;
  return blockText(got[0]);
}

std::optional<std::string> P2PNode::Impl::answerGetBlocks(int64_t from, int64_t n, size_t* sent, bool* cut,
                                                          size_t aloneLimit) {
  BlocksAnswer ans;
  *cut = false;
  auto hashes = chain.getBlockHashes(from, n);
  BlockTexts::Text first;
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto t = blockTextAt(from + static_cast<int64_t>(i), hashes[i]);
    if (!t) break;
    if (i == 0) first = t;
    if (!ans.add(*t)) {
      *cut = true;
      break;
    }
  }
  *sent = ans.count();
  if (!hashes.empty() && ans.count() == 0 && *cut) {
    // A block larger than a standard frame goes alone, to a peer that takes larger ones.
    BlocksAnswer alone(aloneLimit);
    if (aloneLimit <= kMaxFrameSize || !first || !alone.add(*first)) return std::nullopt;
    *sent = 1;
    *cut = hashes.size() > 1;
    return alone.finish();
  }
  return ans.finish();
}

void P2PNode::Impl::prefetchBlocks(int64_t from, int64_t n) {
  size_t bytes = 0;
  auto hashes = chain.getBlockHashes(from, n);
  for (size_t i = 0; i < hashes.size() && bytes <= kMaxFrameSize; ++i) {
    auto t = blockTextAt(from + static_cast<int64_t>(i), hashes[i]);
    if (!t) return;
    bytes += t->size();
  }
}

}  // namespace kiv
