/*
 * Compares the hub's head with the local chain, finds the fork height and moves the store onto the
 * hub's branch. standingOf and lastCommonBlock only read; followHubChain alone changes the chain,
 * and its common argument is the kind of height lastCommonBlock returns, with -1 refused.
 */
#include "mining/hub_standing.hpp"

#include <vector>

#include "ledger/ledger.hpp"
#include "mining/hub_client.hpp"

namespace kiv {

namespace {

std::string localHashAt(const ChainStore& store, int64_t height) {
  auto h = store.getBlockHashes(height, 1);
  return h.empty() ? std::string() : h.front();
}

}  // namespace

HubStanding standingOf(const ChainStore& store, int64_t hubHeight, std::string_view hubHash) {
  const int64_t local = store.height();
  if (hubHeight > local) return HubStanding::Ahead;
  // A negative height, such as HubHeadView's initial -1, counts as parted.
  if (hubHeight < 0 || localHashAt(store, hubHeight) != hubHash) return HubStanding::Parted;
  return hubHeight == local ? HubStanding::Level : HubStanding::Behind;
}

Result<int64_t> lastCommonBlock(const Context& ctx, HttpClient& client, std::string_view hubURL,
                                const ChainStore& store, int64_t differsAt) {
  // Invariant: the chains agree at lo (or lo is -1) and differ at hi; heights only grow
  // together, so agreement at a height means agreement below it.
  int64_t lo = -1;
  // The store has no block at height() + 1, so the chains differ there too. With local height 9
  // and differsAt 12, hi is 10; if block 6 is the last shared one, the search probes 4, 7, 5, 6
  // and returns 6.
  int64_t hi = std::min(differsAt, store.height() + 1);
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    auto page = fetchHubBlocks(ctx, client, hubURL, mid, 1);
    if (!page) return page.error();
    const bool same = !page->empty() && page->front().Height == mid && page->front().Hash == localHashAt(store, mid);
    (same ? lo : hi) = mid;
  }
  return lo;
}

Result<int64_t> followHubChain(const Context& ctx, HttpClient& client, std::string_view hubURL, ChainState& chain,
                               int64_t common, int64_t maxBlocks) {
  ChainStore& store = chain.store();
  if (common < 0) return Error("the hub's chain shares no block with this node's");
  std::vector<Block> branch;
  for (int64_t next = common + 1; int64_t(branch.size()) < maxBlocks;) {
    HubHeadView head;
    auto page = fetchHubBlocks(ctx, client, hubURL, next, std::min<int64_t>(kChainPageLimit, maxBlocks - int64_t(branch.size())), &head);
    if (!page) return page.error();
    if (page->empty()) break;
    for (auto& b : *page) {
      // Keeps the branch gapless from common + 1 upwards.
      if (b.Height != next) return errorf("the hub answered block #%lld for height %lld", (long long)b.Height, (long long)next);
      branch.push_back(std::move(b));
      ++next;
    }
    if (next > head.headHeight) break;
  }
  // Above the finality checkpoint a heavier hub branch is adopted as any branch; otherwise
  // the local blocks above the common one go first.
  if (!branch.empty()) {
    // An error here is not final: the same branch is submitted again after the cut, so it is not
    // moved from.
    auto r = chain.submitBranch(branch, Origin(BlockSource::Hub));
    if (r.changed) return int64_t(branch.size());
  }
  if (store.height() > common)
    if (Status st = chain.cutBack(common, Origin(BlockSource::Hub)); !st.ok()) return st.error();
  if (branch.empty()) return int64_t(0);
  auto r = chain.submitBranch(branch, Origin(BlockSource::Hub));
  if (!r.err.ok()) return r.err.error();
  // No change is still success when the head already is the branch's last block.
  if (!r.changed && store.headHash() != branch.back().Hash)
    return Error("the hub's blocks above the common one carry no more work than this node's");
  return int64_t(branch.size());
}

}  // namespace kiv
