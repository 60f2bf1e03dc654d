// Answers to "get_blocks": the blocks are read a few at a time (a page of heavy blocks
// is far larger than the one frame it must fit in), taken from the encoded-block cache
// when there, and the blocks after a cut answer are encoded ahead for the next request.
#include "p2p/node_impl.hpp"

namespace kiv {

namespace {
// Blocks read per call: one at a time once they are large, so that at most one block is
// copied beyond the frame's end.
constexpr int64_t kFetchChunk = 16;
constexpr size_t kLargeBlock = 128u << 10;
}  // namespace

BlockTexts::Text P2PNode::Impl::blockText(const Block& b) {
  if (auto t = blockTexts.get(b.Hash)) return t;
  auto text = json::encode(b);
  if (!text) return nullptr;
  auto t = std::make_shared<const std::string>(std::move(text).value());
  blockTexts.put(b.Hash, t);
  return t;
}

std::optional<std::string> P2PNode::Impl::answerGetBlocks(int64_t from, int64_t n, size_t* sent, bool* cut) {
  BlocksAnswer ans;
  *cut = false;
  bool offered = false;
  std::optional<std::string> prevHash;
  int64_t h = from;
  int64_t step = kFetchChunk;
  bool done = false;
  while (!done && static_cast<int64_t>(ans.count()) < n) {
    auto chunk = chain.getBlocks(h, std::min<int64_t>(step, n - static_cast<int64_t>(ans.count())));
    if (chunk.empty()) break;
    for (const auto& b : chunk) {
      // Reads in several steps: a branch adopted in between ends the answer at the seam.
      if (prevHash && b.PrevHash != *prevHash) {
        done = true;
        break;
      }
      offered = true;
      auto t = blockText(b);
      if (!t || !ans.add(*t)) {
        *cut = t != nullptr;
        done = true;
        break;
      }
      if (t->size() >= kLargeBlock) step = 1;
      prevHash = b.Hash;
    }
    h += static_cast<int64_t>(chunk.size());
  }
  *sent = ans.count();
  if (offered && ans.count() == 0) return std::nullopt;
  return ans.finish();
}

void P2PNode::Impl::prefetchBlocks(int64_t from, int64_t n) {
  size_t bytes = 0;
  int64_t h = from, end = from + n, step = 1;
  while (h < end && bytes <= kMaxFrameSize) {
    auto chunk = chain.getBlocks(h, std::min<int64_t>(step, end - h));
    if (chunk.empty()) return;
    for (const auto& b : chunk) {
      auto t = blockText(b);
      if (!t) return;
      bytes += t->size();
      if (t->size() < kLargeBlock) step = kFetchChunk;
      if (bytes > kMaxFrameSize) return;
    }
    h += static_cast<int64_t>(chunk.size());
  }
}

}  // namespace kiv
