// Adopting a branch: checks, then the tail of the chain file replaced through a journal.
// The lines below the fork stay as they are, byte for byte, whatever their encoding.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/record.hpp"
#include "ledger/chain_store_impl.hpp"
#include "ledger/refusals.hpp"

namespace kiv {

using ledger_detail::crashHere;
using ledger_detail::entryFor;
using ledger_detail::Fd;
using ledger_detail::IndexEntry;
using ledger_detail::stoppedBy;
using ledger_detail::sysError;
using ledger_detail::syncData;
using ledger_detail::syncDir;
using ledger_detail::TxBatch;
using ledger_detail::TxCheck;
using ledger_detail::writeAll;

namespace {
// The blocks branch[from..] as their lines (with line feeds) are written one after the
// other from offset off on, ready to be published; *end is where the last line ends.
std::vector<ChainStore::Impl::Staged> stageBranch(std::vector<Block>& branch, size_t from,
                                                  const std::vector<std::string>& lines, uint64_t off,
                                                  uint64_t* end) {
  std::vector<ChainStore::Impl::Staged> staged;
  for (size_t k = from; k < branch.size(); ++k) {
    const std::string& lineLF = lines[k - from];
    ChainStore::Impl::Staged s;
    s.entry = entryFor(branch[k], off, lineLF);
    off += lineLF.size();
    s.line = std::make_shared<const std::string>(lineLF.substr(0, lineLF.size() - 1));
    s.block = std::make_shared<const Block>(std::move(branch[k]));
    staged.push_back(std::move(s));
  }
  *end = off;
  return staged;
}
}  // namespace

Status ChainStore::Impl::finishPending() {
  if (!pending) return {};
  Fd f;
  f.fd = fileCalls().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (f.fd < 0) return sysError("open", path, errno);
  bool touched = false;
  if (auto st = ledger_detail::applyJournal(f.fd, path, *pending, &touched); !st.ok()) return st;
  // The journal is gone for good before a later append could be undone by its replay.
  if (auto st = removeFile(journalPath()); !st.ok()) return st;
  pending.reset();
  std::unique_lock<std::shared_mutex> lk(mu);
  pinnedFrom = INT64_MAX;
  trimCache();
  return {};
}

void ChainStore::Impl::publishBranch(std::vector<Staged>& staged, double wNew, double wOld) {
  for (auto& s : staged) {
    fileIds(s.entry.hash, ledger_detail::txKeysOf(*s.block));
    index.push_back(s.entry);
    if (change) change->connected.push_back({s.block, s.line});
    cacheLine(std::move(s.line));
  }
  head = std::move(staged.back().block);
  cumWork = wNew + (cumWork - wOld);
  ++rewrites;
}

void ChainStore::Impl::abandonJournal() {
  // Until its removal is durable nothing else is written (see writable).
  journalLeft = !removeFile(journalPath()).ok();
}

Status ChainStore::Impl::replaceTail(int64_t d, std::vector<Block>& branch, size_t from,
                                     std::vector<std::string>& lines, double wNew, double wOld) {
  ledger_detail::Journal j;
  j.from = index[static_cast<size_t>(d)].offset;
  size_t total = 0;
  for (auto& l : lines) total += l.size();
  j.body.reserve(total);
  for (auto& l : lines) j.body += l;

  // Old lines that readers may still ask for while the file changes under them.
  std::vector<Line> oldLines;
  for (int64_t h = d; h <= heightNow(); ++h) {
    Line l = cachedLine(h);
    if (!l) {
      const IndexEntry& e = index[static_cast<size_t>(h)];
      std::string s(e.len, '\0');
      if (!reader || !ledger_detail::readAt(reader->fd, s.data(), s.size(), static_cast<off_t>(e.offset)))
        return sysError("read", path, reader ? errno : EBADF);
      l = std::make_shared<const std::string>(std::move(s));
    }
    oldLines.push_back(std::move(l));
  }

  if (auto st = ledger_detail::writeJournal(journalPath(), j); !st.ok()) {
    if (stoppedBy(st)) stopped = true;
    else abandonJournal();
    return st;
  }
  if (crashHere("journal-synced")) {
    stopped = true;
    return ledger_detail::stoppedAt("journal-synced");
  }
  Fd f;
  f.fd = fileCalls().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (f.fd < 0) {
    int e = errno;
    abandonJournal();
    return sysError("open", path, e);
  }
  {
    // Readers of the old tail get it from memory while the file changes.
    std::unique_lock<std::shared_mutex> lk(mu);
    if (recentFrom > d || recent.empty()) {
      recent.clear();
      recentBytes = 0;
      recentFrom = d;
      for (auto& l : oldLines) {
        recentBytes += l->size();
        recent.push_back(l);
      }
    }
    pinnedFrom = d;
    ++rewrites;
  }
  bool touched = false;
  Status applied = ledger_detail::applyJournal(f.fd, path, j, &touched);
  if (!applied.ok() && !touched) {
    // Nothing reached the chain file: the adoption is abandoned whole.
    abandonJournal();
    std::unique_lock<std::shared_mutex> lk(mu);
    pinnedFrom = INT64_MAX;
    trimCache();
    return applied;
  }
  if (stoppedBy(applied)) {
    stopped = true;
    return applied;
  }
  bool done = applied.ok();
  if (done) {
    if (crashHere("chain-synced")) {
      stopped = true;
      return ledger_detail::stoppedAt("chain-synced");
    }
    if (auto st = removeFile(journalPath()); !st.ok()) done = false;
  }
  if (!done) pending = j;  // written at the next write, or replayed at the next load

  // Publish the new chain; its lines stay in memory until the file holds them.
  std::vector<Staged> staged = stageBranch(branch, from, lines, j.from, &fileEnd);
  std::unique_lock<std::shared_mutex> lk(mu);
  index.truncate(static_cast<size_t>(d));
  if (recentFrom + static_cast<int64_t>(recent.size()) > d) {
    size_t keep = d > recentFrom ? static_cast<size_t>(d - recentFrom) : 0;
    while (recent.size() > keep) {
      recentBytes -= recent.back()->size();
      recent.pop_back();
    }
  }
  pinnedFrom = done ? INT64_MAX : d;
  publishBranch(staged, wNew, wOld);
  return {};
}

size_t ChainStore::Impl::checkBranch(std::vector<Block>& branch, size_t from, const Block* first,
                                     const std::vector<TxCheck*>& pre, Status& err) {
  // Block rules first, in order; the transfers of every block that passes them and was
  // not checked ahead go to the pool. A block whose rules fail ends the list.
  TxBatch batch(pool.get(), minFeeDravo, keys);
  std::vector<size_t> posOf(branch.size(), SIZE_MAX);
  size_t headerFail = branch.size();
  Status headerErr;
  for (size_t k = from; k < branch.size(); ++k) {
    const Block* prev = k == from ? first : &branch[k - 1];
    Status st = verifyBlockHeader(branch[k], prev, genesisHash);
    if (st.ok()) st = refuseInvalidated(branch[k]);
    if (!st.ok()) {
      headerFail = k;
      headerErr = std::move(st);
      break;
    }
    if (!pre[k]) posOf[k] = batch.add(branch[k]);
  }
  std::vector<TxCheck>& checks = batch.wait();
  for (size_t k = from; k < headerFail; ++k) {
    TxCheck* c = pre[k] ? pre[k] : &checks[posOf[k]];
    if (c->skipped) {
      // An earlier block of the same batch failed first; this one was never looked at.
      if (auto st = verifyBlockFull(branch[k], k == from ? first : &branch[k - 1], genesisHash, minFeeDravo, pool.get()); !st.ok()) {
        err = std::move(st);
        return k;
      }
      continue;
    }
    if (auto st = ledger_detail::applyTxCheck(branch[k], *c); !st.ok()) {
      err = std::move(st);
      return k;
    }
  }
  if (!headerErr.ok()) err = std::move(headerErr);
  return headerFail;
}

ChainStore::AdoptResult ChainStore::Impl::adoptLocked(std::vector<Block>& branch, const std::vector<TxCheck*>& pre,
                                                      std::vector<Ahead>* ahead) {
  if (branch.empty()) return {false, Status()};

  if (index.empty()) {
    if (branch.front().Height != 0)
      return {false, refusal::branchOnEmptyChain(branch.front().Height)};
    return appendFrom(branch, 0, pre, ahead);
  }

  int64_t H = heightNow();
  int64_t D = finalityDepth;
  size_t j = 0;
  while (j < branch.size() && holds(branch[j])) ++j;
  if (j == branch.size()) return {false, Status()};
  int64_t d = branch[j].Height;
  if (d == H + 1) return appendFrom(branch, j, pre, ahead);
  int64_t F = std::max<int64_t>(0, H - D);
  if (d <= F)
    return {false, refusal::checkpointViolation(d, F, D)};
  if (d > H + 1) return {false, refusal::branchGap(d, H + 1)};

  // F < d <= H, and d >= 1 because F >= 0.
  Block first = ledger_detail::linkStub(d - 1, hashAt(d - 1));
  Status err;
  if (checkBranch(branch, j, &first, pre, err) < branch.size()) return {false, std::move(err)};
  double wNew = 0;
  for (size_t k = j; k < branch.size(); ++k) wNew += blockWork(&branch[k]);
  double wOld = 0;
  for (int64_t h = d; h <= H; ++h) wOld += index[static_cast<size_t>(h)].work;
  if (wNew <= wOld) return {false, Status()};
  if (auto st = writable(); !st.ok()) return {false, std::move(st)};

  std::vector<std::string> lines;
  lines.reserve(branch.size() - j);
  for (size_t k = j; k < branch.size(); ++k) {
    if (ahead && !(*ahead)[k].line.empty()) {
      lines.push_back(std::move((*ahead)[k].line));
      continue;
    }
    auto enc = json::encode(branch[k]);
    if (!enc) return {false, enc.error()};
    lines.push_back(std::move(*enc) + "\n");
  }
  std::vector<std::string> left;
  if (change)
    for (int64_t h = d; h <= H; ++h) left.push_back(hashAt(h));
  Status st = replaceTail(d, branch, j, lines, wNew, wOld);
  if (!st.ok()) return {false, std::move(st)};
  if (change) change->disconnected.insert(change->disconnected.end(), left.begin(), left.end());
  return {true, Status()};
}

}  // namespace kiv
