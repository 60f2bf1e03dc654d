// Adopting the pages of a sync: each page exactly as TryAdoptBranch would take it after
// the page before it, but the blocks of consecutive pages that extend the chain are
// appended as one run, written and synced once.
#include "ledger/chain_store_impl.hpp"

namespace kiv {

using ledger_detail::TxBatch;
using ledger_detail::TxCheck;

ChainStore::AdoptResult ChainStore::Impl::appendFrom(std::vector<Block>& branch, size_t from,
                                                     const std::vector<TxCheck*>& pre, std::vector<Ahead>* ahead) {
  TxBatch batch(pool.get(), minFeeDravo, keys);
  std::vector<size_t> posOf(branch.size(), SIZE_MAX);
  std::optional<Block> stub;
  if (!index.empty()) stub = ledger_detail::linkStub(heightNow(), hashAt(heightNow()));
  const Block* prev = stub ? &*stub : nullptr;
  for (size_t k = from; k < branch.size(); ++k) {
    if (pre[k]) continue;
    if (!verifyBlockHeader(branch[k], k == from ? prev : &branch[k - 1], genesisHash).ok()) break;
    posOf[k] = batch.add(branch[k]);
  }
  std::vector<TxCheck>& checks = batch.wait();
  std::vector<TxCheck*> all(branch.size(), nullptr);
  for (size_t k = from; k < branch.size(); ++k)
    all[k] = pre[k] ? pre[k] : posOf[k] != SIZE_MAX ? &checks[posOf[k]] : nullptr;
  if (auto st = appendRun(branch, from, all, ahead); !st.ok()) return {false, std::move(st)};
  return {true, Status()};
}

bool ChainStore::Impl::extendsHead(const std::vector<Block>& branch, size_t& from) const {
  if (branch.empty()) return false;
  from = 0;
  if (index.empty()) return branch.front().Height == 0;
  while (from < branch.size() && holds(branch[from])) ++from;
  return from < branch.size() && branch[from].Height == heightNow() + 1;
}

std::vector<ChainStore::AdoptResult> ChainStore::Impl::adoptPagesLocked(std::vector<Page>& pages) {
  std::vector<AdoptResult> out;
  out.reserve(pages.size());
  for (size_t i = 0; i < pages.size();) {
    size_t from = 0;
    if (!pages[i].blocks || !extendsHead(*pages[i].blocks, from)) {
      // Anything but an append (held, a fork, a refusal) goes the usual way, alone.
      out.push_back(pages[i].blocks ? adoptLocked(*pages[i].blocks, pages[i].pre, pages[i].ahead) : AdoptResult{});
      ++i;
      if (!out.back().err.ok()) break;
      continue;
    }
    // The pages that start right above the one before them extend the chain in turn once
    // that one is appended whole: one run, in order, stopping at the first block refused.
    size_t end = i + 1;
    while (end < pages.size() && pages[end].blocks && !pages[end].blocks->empty() &&
           pages[end].blocks->front().Height == pages[end - 1].blocks->back().Height + 1)
      ++end;
    std::vector<Block> run;
    std::vector<TxCheck*> pre;
    std::vector<Ahead> ahead;
    std::vector<int64_t> lastOf;
    std::vector<size_t> startOf;  // where each page's blocks are in the run
    for (size_t p = i; p < end; ++p) {
      Page& pg = pages[p];
      lastOf.push_back(pg.blocks->back().Height);
      startOf.push_back(run.size());
      for (size_t k = p == i ? from : 0; k < pg.blocks->size(); ++k) {
        run.push_back(std::move((*pg.blocks)[k]));
        pre.push_back(pg.pre[k]);
        ahead.push_back(pg.ahead ? std::move((*pg.ahead)[k]) : Ahead{});
      }
    }
    AdoptResult r = appendFrom(run, 0, pre, &ahead);
    const int64_t reached = heightNow();
    for (size_t p = i; p < end; ++p) {
      if (lastOf[p - i] <= reached) {
        out.push_back({true, Status()});
        continue;
      }
      // Its blocks before the refused one stay, as they would after its own adoption; the
      // pages after it were not tried and get their blocks back.
      out.push_back({false, std::move(r.err)});
      for (size_t q = p + 1; q < end; ++q) {
        Page& pg = pages[q];
        for (size_t k = 0; k < pg.blocks->size(); ++k) {
          (*pg.blocks)[k] = std::move(run[startOf[q - i] + k]);
          if (pg.ahead) (*pg.ahead)[k] = std::move(ahead[startOf[q - i] + k]);
        }
      }
      return out;
    }
    i = end;
  }
  return out;
}

}  // namespace kiv
