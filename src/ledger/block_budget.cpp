// Which transfers a block this node builds takes, so that its text fits one peer frame.
#include "core/record.hpp"
#include "ledger/ledger.hpp"
#include "ledger/records.hpp"

namespace kiv {

namespace {

// The block's fields beside its transfers and their ids: heights, hashes, the miner's
// address, amounts and the keys, with room to spare.
constexpr size_t kBlockFields = 4096;
// One transfer id in the block's "txIds" list: 64 hex digits, quotes and a comma.
constexpr size_t kIdBytes = 67;

}  // namespace

std::vector<P2PTx> transfersForBlock(std::vector<P2PTx> txs, size_t limit) {
  std::vector<P2PTx> out;
  size_t used = kBlockFields;
  for (auto& t : txs) {
    if (out.size() >= limit) break;
    auto text = json::encode(t);
    if (!text) continue;
    // The transfer's text, a comma in the "p2pTxs" list, and its id in "txIds".
    const size_t cost = text->size() + 1 + kIdBytes;
    if (used + cost > kMaxBuiltBlockBytes) continue;
    used += cost;
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace kiv
