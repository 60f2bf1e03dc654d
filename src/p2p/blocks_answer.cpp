// Answers to "get_blocks": the lines the chain store holds go out as they are (a page of
// heavy blocks is far larger than the one frame it must fit in, and encoding it again
// would cost more than reading it).
#include "p2p/node_impl.hpp"

namespace kiv {

std::optional<std::string> P2PNode::Impl::answerGetBlocks(int64_t from, int64_t n, size_t aloneLimit,
                                                          size_t pageBytes) {
  BlocksAnswer ans(pageBytes);
  auto lines = chain.getBlockLines(from, n, pageBytes);
  for (const auto& l : lines)
    if (!ans.add(*l.text)) break;
  if (!lines.empty() && ans.count() == 0) {
    // A block larger than a standard frame goes alone, to a peer that takes larger ones.
    BlocksAnswer alone(aloneLimit);
    if (aloneLimit <= kMaxFrameSize || !alone.add(*lines.front().text)) return std::nullopt;
    return alone.finish();
  }
  return ans.finish();
}

}  // namespace kiv
