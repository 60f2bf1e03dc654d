// The chain store's operations: appends, adoptions and reads. The blocks are in
// chain.jsonl; see chain_store_impl.hpp for what memory holds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/chain_store_impl.hpp"
#include "ledger/refusals.hpp"

namespace kiv {

using ledger_detail::crashHere;
using ledger_detail::IndexEntry;
using ledger_detail::sysError;
using ledger_detail::syncData;
using ledger_detail::syncDir;
using ledger_detail::TxBatch;
using ledger_detail::TxCheck;
using ledger_detail::entryFor;
using ledger_detail::Fd;
using ledger_detail::writeAll;

namespace {

constexpr int64_t kDefaultFinalityDepth = 6;
// The cache of recent lines: at most this many blocks and bytes (the head's line is
// always kept).
constexpr size_t kCacheBlocks = 256;
constexpr size_t kCacheBytes = 8 * 1024 * 1024;
// Reads that meet a line replaced under them try again this often.
constexpr int kReadTries = 4;

// Creates dir and its missing parents with permission 0755.
Status mkdirAll(const std::string& dir) {
  std::string failed;
  if (int e = makeDirs(dir, 0755, &failed)) return sysError("mkdir", failed, e);
  return {};
}

std::string joinPath(const std::string& dir, const char* name) {
  return (std::filesystem::path(dir) / name).lexically_normal().string();
}

}  // namespace

namespace ledger_detail {

bool stoppedBy(const Status& st) { return !st.ok() && st.error().code() == ErrorCode::StoppedAtStep; }

IndexEntry entryFor(const Block& b, uint64_t offset, const std::string& lineWithLF) {
  IndexEntry e{};
  hashFromHex(b.Hash, e.hash);
  e.offset = offset;
  std::string_view text(lineWithLF.data(), lineWithLF.size() - 1);
  e.len = static_cast<uint32_t>(text.size());
  e.sum = lineSum(text);
  e.work = blockWork(&b);
  e.canonical = 1;
  return e;
}

void fillTxIds(Block& b) {
  for (auto& tx : b.P2PTxs)
    if (tx.TxID.empty()) tx.TxID = ComputeID(tx);
}

Block linkStub(int64_t height, std::string hash) {
  Block b;
  b.Height = height;
  b.Hash = std::move(hash);
  return b;
}

}  // namespace ledger_detail

std::string defaultChainDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".";
  return joinPath(home, ".kiv-node");
}

ChainStore::Impl::ReadFile::~ReadFile() {
  if (fd >= 0) ::close(fd);
}

Status ChainStore::Impl::openReader() {
  auto r = std::make_shared<ReadFile>();
  r->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (r->fd < 0) return sysError("open", path, errno);
  reader = std::move(r);
  return {};
}

// ---- the cache of recent lines ----

bool ChainStore::Impl::holds(const Block& b) const {
  if (b.Height < 0 || b.Height >= static_cast<int64_t>(index.size())) return false;
  uint8_t h[32];
  return ledger_detail::hashFromHex(b.Hash, h) && std::memcmp(h, index[static_cast<size_t>(b.Height)].hash, 32) == 0;
}

void ChainStore::Impl::cacheLine(Line line) {
  int64_t h = heightNow();
  if (recent.empty() || recentFrom + static_cast<int64_t>(recent.size()) != h) {
    recent.clear();
    recentBytes = 0;
    recentFrom = h;
  }
  recentBytes += line->size();
  recent.push_back(std::move(line));
  trimCache();
}

void ChainStore::Impl::trimCache() {
  while (recent.size() > 1 && recentFrom < pinnedFrom &&
         (recent.size() > kCacheBlocks || recentBytes > kCacheBytes)) {
    recentBytes -= recent.front()->size();
    recent.pop_front();
    ++recentFrom;
  }
}

ChainStore::Impl::Line ChainStore::Impl::cachedLine(int64_t h) const {
  if (h < recentFrom || h >= recentFrom + static_cast<int64_t>(recent.size())) return nullptr;
  return recent[static_cast<size_t>(h - recentFrom)];
}

// ---- appending ----

Result<std::string> ChainStore::Impl::checkAndEncode(Block& b, const Block* prev, TxCheck* pre, Ahead* ahead) {
  if (ahead && !ahead->line.empty()) {
    if (auto st = ledger_detail::verifyBlockHeaderWith(b, prev, genesisHash, ahead->root, ahead->hash); !st.ok()) return st.error();
    if (auto st = ledger_detail::applyTxCheck(b, *ahead->check); !st.ok()) return st.error();
    if (auto st = refuseInvalidated(b); !st.ok()) return st.error();
    return std::move(ahead->line);  // taken, not copied
  }
  if (pre && !pre->skipped) {
    if (auto st = verifyBlockHeader(b, prev, genesisHash); !st.ok()) return st.error();
    if (auto st = ledger_detail::applyTxCheck(b, *pre); !st.ok()) return st.error();
  } else {
    if (auto st = verifyBlockFull(b, prev, genesisHash, minFeeDravo, pool.get()); !st.ok()) return st.error();
  }
  if (auto st = refuseInvalidated(b); !st.ok()) return st.error();
  auto enc = json::encode(b);
  if (!enc) return enc.error();
  std::string line = std::move(*enc);
  line.push_back('\n');
  return line;
}

Status ChainStore::Impl::refuseInvalidated(const Block& b) const {
  if (invalidated.empty() || !invalidated.contains(b.Hash)) return {};
  return refusal::blockInvalidated(b.Height, b.Hash);
}

const std::vector<InvalidatedBlock>& ChainStore::invalidated() const { return impl_->invalidatedList; }

Status ChainStore::Impl::writable() {
  if (stopped) return Error("chain store stopped");
  if (journalLeft) {
    // An abandoned adoption's journal is gone for good before anything else is written:
    // replayed after a crash, it would cut what was acknowledged after it.
    if (auto st = removeFile(journalPath()); !st.ok()) return st;
    journalLeft = false;
  }
  return finishPending();
}

Status ChainStore::Impl::appendRun(std::vector<Block>& blocks, size_t from, const std::vector<TxCheck*>& pre,
                                   std::vector<Ahead>* ahead) {
  if (auto st = writable(); !st.ok()) return st;
  std::vector<Staged> staged;
  std::optional<Block> prevStub;
  if (!index.empty()) prevStub = ledger_detail::linkStub(heightNow(), hashAt(heightNow()));
  const Block* prev = prevStub ? &*prevStub : nullptr;
  AppendFile f;
  uint64_t end = fileEnd;
  Status err;
  for (size_t k = from; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    auto line = checkAndEncode(b, prev, pre.empty() ? nullptr : pre[k], ahead ? &(*ahead)[k] : nullptr);
    if (!line) {
      err = line.error();
      break;
    }
    if (!f.isOpen()) {
      // Until the chain file's entry is known durable (made here, or by a process that may
      // have ended before it synced the directory), the first commit syncs the directory.
      if (err = f.open(path, 0644, dirSynced); !err.ok()) break;
    }
    // One write call per line; a failed one is cut back so that no part of a line stays.
    if (err = f.append(*line, end); !err.ok()) break;
    Staged s;
    s.entry = entryFor(b, end, *line);
    end += line->size();
    s.line = std::make_shared<const std::string>(line->substr(0, line->size() - 1));
    s.block = std::make_shared<const Block>(std::move(b));
    prev = s.block.get();
    staged.push_back(std::move(s));
    if (crashHere("appended")) {
      stopped = true;
      return ledger_detail::stoppedAt("appended");
    }
  }
  if (!staged.empty()) {
    // The blocks are on disk before anyone hears of them from this node: one sync for
    // the run (and the directory's, once, so that the file's entry is there too).
    auto st = f.commit();
    if (st.ok()) dirSynced = true;
    if (!st.ok()) {
      (void)cutAt(f.fd(), path, fileEnd);
      return st;
    }
    if (st = f.close(); !st.ok()) return st;
    fileEnd = end;
    publishAppends(staged);
  } else if (f.isOpen() && err.ok()) {
    err = f.close();
  }
  return err;
}

void ChainStore::Impl::publishAppends(std::vector<Staged>& staged) {
  std::unique_lock<std::shared_mutex> lk(mu);
  if (!reader) (void)openReader();  // the first append made the file; without one, reads open it
  for (auto& s : staged) {
    fileIds(s.entry.hash, ledger_detail::txKeysOf(*s.block));
    index.push_back(s.entry);
    cumWork += s.entry.work;
    if (change) change->connected.push_back({s.block, s.line});
    cacheLine(std::move(s.line));
  }
  head = std::move(staged.back().block);
  verified = true;
}

// ---- the store ----

ChainStore::ChainStore() : impl_(std::make_unique<Impl>()) {}
ChainStore::~ChainStore() = default;

Result<std::unique_ptr<ChainStore>> openChainStore(std::string_view dirIn, std::string_view genesisHash,
                                                   int64_t finalityDepth, double minFeeDravo, LoadProgress* progress,
                                                   std::shared_ptr<VerifyPool> pool) {
  std::string dir(trimSpace(dirIn));
  if (dir.empty()) dir = defaultChainDir();
  if (auto e = mkdirAll(dir); !e.ok()) return e.error();
  // Nothing is read before the directory is this process's alone.
  auto lock = ledger_detail::DataDirLock::acquire(dir);
  if (!lock) return lock.error();
  std::unique_ptr<ChainStore> s(new ChainStore());
  ChainStore::Impl& m = *s->impl_;
  m.lock = std::move(lock.value());
  m.dir = dir;
  m.path = joinPath(dir, "chain.jsonl");
  m.genesisHash = std::string(genesisHash);
  m.finalityDepth = finalityDepth >= 1 ? finalityDepth : kDefaultFinalityDepth;
  m.minFeeDravo = minFeeDravo;
  m.progress = progress;
  m.pool = pool ? std::move(pool) : std::make_shared<VerifyPool>();
  // A replacement of the chain file cut short by a crash (an older build rewrote files in
  // another encoding whole) leaves its temporary file: it never took the file's place.
  if (auto left = removeLeftovers(m.path); !left) return left.error();
  auto invalidated = readInvalidated(dir);
  if (!invalidated) return invalidated.error();
  m.invalidatedList = std::move(invalidated).value();
  for (const auto& b : m.invalidatedList) m.invalidated.insert(b.hash);
  Status loaded = m.loadAndVerify();
  m.progress = nullptr;
  if (!loaded.ok()) return loaded.error();
  return s;
}

namespace {

// Runs one write (under the writer lock) and tells onChange what it stored.
template <class F>
auto reportingChange(ChainStore::Impl& m, const ChangeFn& onChange, F write) {
  ChainChange c;
  m.change = onChange ? &c : nullptr;
  auto r = write();
  m.change = nullptr;
  if (onChange && (!c.connected.empty() || !c.disconnected.empty())) onChange(c);
  return r;
}

}  // namespace

Status ChainStore::appendVerified(Block b, const ChangeFn& onChange) {
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.wmu);
  return reportingChange(m, onChange, [&]() -> Status {
    if (!m.index.empty()) {
      int64_t H = m.heightNow();
      int64_t h = b.Height;
      if (h <= H) {
        if (m.holds(b)) return {};
        int64_t F = std::max<int64_t>(0, H - m.finalityDepth);
        if (h > F) return refusal::forkBelowHead(h, H);
        return refusal::finalityViolation(h, F, m.finalityDepth);
      }
    }
    std::vector<Block> one;
    one.push_back(std::move(b));
    return m.appendRun(one, 0, {}, nullptr);
  });
}

ChainStore::AdoptResult ChainStore::TryAdoptBranch(std::vector<Block> branch, const ChangeFn& onChange) {
  std::lock_guard<std::mutex> lk(impl_->wmu);
  return reportingChange(*impl_, onChange,
                         [&] { return impl_->adoptLocked(branch, std::vector<TxCheck*>(branch.size(), nullptr)); });
}

// ---- branches checked ahead ----

struct ChainStore::PreparedBranch::State {
  std::vector<Block> blocks;  // in place while the checks run
  std::optional<TxBatch> batch;
  std::vector<size_t> posOf;  // batch position per block, SIZE_MAX when not checked ahead
  std::vector<ChainStore::Impl::Ahead> ahead;
};

ChainStore::PreparedBranch::PreparedBranch() = default;
ChainStore::PreparedBranch::~PreparedBranch() = default;
ChainStore::PreparedBranch::PreparedBranch(PreparedBranch&&) noexcept = default;
ChainStore::PreparedBranch& ChainStore::PreparedBranch::operator=(PreparedBranch&&) noexcept = default;

ChainStore::PreparedBranch ChainStore::prepareBranch(std::vector<Block> branch) const {
  PreparedBranch pb;
  pb.st_ = std::make_unique<PreparedBranch::State>();
  auto& st = *pb.st_;
  st.blocks = std::move(branch);
  st.posOf.assign(st.blocks.size(), SIZE_MAX);
  st.ahead.resize(st.blocks.size());
  size_t j = 0;
  {
    // Blocks the chain holds need no checks.
    std::shared_lock<std::shared_mutex> lk(impl_->mu, std::try_to_lock);
    while (lk.owns_lock() && j < st.blocks.size() && impl_->holds(st.blocks[j])) ++j;
  }
  // Proof of work and linkage before any signature: a peer cannot make this node verify
  // transfers of blocks that could never be adopted.
  for (size_t k = j; k < st.blocks.size(); ++k) {
    const Block& b = st.blocks[k];
    if (k > j && (b.Height != st.blocks[k - 1].Height + 1 || b.PrevHash != st.blocks[k - 1].Hash)) break;
    if (b.P2PTxs.size() > static_cast<size_t>(kMaxBlockTxs)) break;
    auto& a = st.ahead[k];
    a.root = computeMerkleRoot(b.TxIds);
    a.hash = computeBlockHash(b);
    if (ledger_detail::failsOwnRules(b, a.root, a.hash)) break;
    if (!st.batch) st.batch.emplace(impl_->pool.get(), impl_->minFeeDravo, impl_->keys);
    st.posOf[k] = st.batch->add(b);
  }
  return pb;
}

namespace {

// Waits for a prepared branch's checks; a block whose transfers passed gets its ids and its
// line now, outside the store's lock (the same ids would be filled in at its append).
// Gives each block's check, null for one not checked ahead.
std::vector<TxCheck*> finishChecks(ChainStore::PreparedBranch::State& st) {
  std::vector<TxCheck*> pre(st.blocks.size(), nullptr);
  std::vector<TxCheck>* checks = st.batch ? &st.batch->wait() : nullptr;
  for (size_t k = 0; k < st.blocks.size(); ++k) {
    if (st.posOf[k] == SIZE_MAX) continue;
    TxCheck* c = pre[k] = &(*checks)[st.posOf[k]];
    if (c->skipped || c->failIndex >= 0) continue;
    if (!ledger_detail::applyTxCheck(st.blocks[k], *c).ok()) continue;
    auto enc = json::encode(st.blocks[k]);
    if (!enc) continue;
    st.ahead[k].check = c;
    st.ahead[k].line = std::move(*enc);
    st.ahead[k].line.push_back('\n');
  }
  return pre;
}

}  // namespace

ChainStore::AdoptResult ChainStore::TryAdoptBranch(PreparedBranch pb, const ChangeFn& onChange) {
  if (!pb.st_) return {false, Status()};
  auto& st = *pb.st_;
  std::vector<TxCheck*> pre = finishChecks(st);
  std::lock_guard<std::mutex> lk(impl_->wmu);
  return reportingChange(*impl_, onChange, [&] { return impl_->adoptLocked(st.blocks, pre, &st.ahead); });
}

std::vector<ChainStore::AdoptResult> ChainStore::TryAdoptBranches(std::vector<PreparedBranch>& pages,
                                                                  const ChangeFn& onChange) {
  std::vector<Impl::Page> views(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    if (!pages[i].st_) continue;
    auto& st = *pages[i].st_;
    views[i] = Impl::Page{&st.blocks, finishChecks(st), &st.ahead};
  }
  std::vector<AdoptResult> out;
  {
    std::lock_guard<std::mutex> lk(impl_->wmu);
    out = reportingChange(*impl_, onChange, [&] { return impl_->adoptPagesLocked(views); });
  }
  for (size_t i = 0; i < out.size(); ++i) pages[i] = PreparedBranch();
  return out;
}

// ---- readers ----

int64_t ChainStore::height() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->heightNow();
}

std::optional<Block> ChainStore::headCopy() const {
  std::shared_ptr<const Block> h;
  {
    std::shared_lock<std::shared_mutex> lk(impl_->mu);
    h = impl_->head;
  }
  if (!h) return {};
  return *h;  // copied outside the lock
}

std::string ChainStore::headHash() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  if (impl_->index.empty()) return {};
  return impl_->hashAt(impl_->heightNow());
}

double ChainStore::totalWork() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->cumWork;
}

Status ChainStore::truncateTo(int64_t height, const ChangeFn& onChange) {
  std::lock_guard<std::mutex> wl(impl_->wmu);
  return reportingChange(*impl_, onChange, [&] { return impl_->cutLocked(height); });
}

Status ChainStore::Impl::cutLocked(int64_t height) {
  Impl& m = *this;
  if (auto st = m.writable(); !st.ok()) return st;
  const int64_t top = m.heightNow();
  if (top < 0) return Error("the chain is empty: nothing to cut");
  if (height < 0 || height >= top)
    return errorf("cannot cut the chain to height %lld: it holds blocks 0..%lld", static_cast<long long>(height),
                  static_cast<long long>(top));
  if (!m.reader) return sysError("read", m.path, EBADF);
  const size_t keep = static_cast<size_t>(height) + 1;
  const IndexEntry last = m.index[keep - 1];
  std::string text(last.len, '\0');
  if (!ledger_detail::readAt(m.reader->fd, text.data(), text.size(), static_cast<off_t>(last.offset)) ||
      ledger_detail::lineSum(text) != last.sum)
    return errorf("chain.jsonl changed while it was read: block #%zu does not match what was loaded", keep - 1);
  std::string_view t = text;
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  auto dec = json::decode<Block>(trimSpace(t));
  if (!dec) return dec.error();
  ledger_detail::fillTxIds(*dec);
  // The lines below the cut stay where they are, byte for byte.
  double work = 0;
  for (size_t i = 0; i < keep; ++i) work += m.index[i].work;
  const uint64_t end = last.offset + last.len + 1;
  std::vector<std::string> cutOff;  // told once the cut is in place
  if (change)
    for (int64_t h = height + 1; h <= top; ++h) cutOff.push_back(hashAt(h));
  // Readers wait for the cut: none reads a line of the old tail after it is gone.
  std::unique_lock<std::shared_mutex> lk(m.mu);
  {
    ledger_detail::Fd f;
    f.fd = fileCalls().open(m.path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (f.fd < 0) return sysError("open", m.path, errno);
    // A crash leaves the old length or the new one; the new one for good once synced.
    if (auto st = cutAt(f.fd, m.path, end); !st.ok()) return st;
    if (auto st = syncData(f.fd, m.path); !st.ok()) {
      // The cut may be undone by a crash: the store stays as it was, the file must be cut again.
      m.stopped = true;
      return st;
    }
  }
  m.index.truncate(keep);
  m.head = std::make_shared<const Block>(std::move(*dec));
  m.cumWork = work;
  m.recent.clear();
  m.recentBytes = 0;
  m.recentFrom = static_cast<int64_t>(keep);
  ++m.rewrites;
  m.fileEnd = end;
  if (change) change->disconnected = std::move(cutOff);
  return {};
}

bool ChainStore::isVerified() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->verified;
}

std::pair<size_t, size_t> ChainStore::Impl::pageRange(int64_t from, int64_t limit, int64_t maxLimit) const {
  if (from < 0) from = 0;
  if (from >= static_cast<int64_t>(index.size())) return {0, 0};
  if (limit < 1 || limit > maxLimit) limit = 100;
  size_t end = static_cast<size_t>(std::min<int64_t>(from + limit, static_cast<int64_t>(index.size())));
  return {static_cast<size_t>(from), end};
}

Result<std::vector<Block>> ChainStore::Impl::readRange(size_t b, size_t e) const {
  for (int attempt = 0;; ++attempt) {
    std::vector<IndexEntry> entries;
    std::vector<Line> cached;
    std::shared_ptr<const Block> headBlock;
    std::shared_ptr<const ReadFile> file;
    uint64_t seen;
    {
      std::shared_lock<std::shared_mutex> lk(mu);
      e = std::min(e, index.size());
      if (b >= e) return std::vector<Block>();
      entries.reserve(e - b);
      cached.reserve(e - b);
      for (size_t i = b; i < e; ++i) {
        entries.push_back(index[i]);
        cached.push_back(cachedLine(static_cast<int64_t>(i)));
      }
      if (e == index.size()) headBlock = head;
      file = reader;
      seen = rewrites;
    }
    // Lines are read and decoded outside the lock.
    std::vector<Block> out;
    out.reserve(e - b);
    Fd f;
    std::string text;
    Status bad;
    for (size_t k = 0; k < entries.size() && bad.ok(); ++k) {
      const size_t h = b + k;
      if (headBlock && h + 1 == e) {
        out.push_back(*headBlock);
        break;
      }
      const IndexEntry& en = entries[k];
      std::string_view line;
      if (cached[k]) {
        line = *cached[k];
      } else {
        int fd = file ? file->fd : f.fd;
        if (fd < 0 && (fd = f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) return sysError("open", path, errno);
        text.resize(en.len);
        if (!ledger_detail::readAt(fd, text.data(), text.size(), static_cast<off_t>(en.offset)) ||
            ledger_detail::lineSum(text) != en.sum) {
          bad = errorf("chain.jsonl changed behind the node: block #%zu does not match what was stored", h);
          break;
        }
        line = text;
      }
      std::string_view t = line;
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      auto dec = json::decode<Block>(trimSpace(t));
      uint8_t hb[32];
      if (!dec || dec->Height != static_cast<int64_t>(h) || !ledger_detail::hashFromHex(dec->Hash, hb) ||
          std::memcmp(hb, en.hash, 32) != 0) {
        bad = errorf("chain.jsonl changed behind the node: block #%zu does not match what was stored", h);
        break;
      }
      ledger_detail::fillTxIds(*dec);
      out.push_back(std::move(*dec));
    }
    if (bad.ok()) return out;
    // A line replaced by an adoption meanwhile is read again from the new index.
    {
      std::shared_lock<std::shared_mutex> lk(mu);
      if (rewrites == seen || attempt + 1 >= kReadTries) return bad.error();
    }
  }
}

std::vector<ChainStore::StoredLine> ChainStore::Impl::readLines(size_t b, size_t e, size_t maxBytes) const {
  for (int attempt = 0;; ++attempt) {
    std::vector<IndexEntry> entries;
    std::vector<Line> cached;
    std::shared_ptr<const ReadFile> file;
    uint64_t seen;
    {
      std::shared_lock<std::shared_mutex> lk(mu);
      e = std::min(e, index.size());
      if (b >= e) return {};
      entries.reserve(e - b);
      cached.reserve(e - b);
      for (size_t i = b; i < e; ++i) {
        entries.push_back(index[i]);
        cached.push_back(cachedLine(static_cast<int64_t>(i)));
      }
      file = reader;
      seen = rewrites;
    }
    std::vector<ChainStore::StoredLine> out;
    out.reserve(e - b);
    Fd f;
    size_t total = 0;
    bool changed = false;
    for (size_t k = 0; k < entries.size() && total <= maxBytes; ++k) {
      const IndexEntry& en = entries[k];
      Line text = cached[k];
      if (!text && en.canonical) {
        int fd = file ? file->fd : f.fd;
        if (fd < 0 && (fd = f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) break;
        std::string t(en.len, '\0');
        if (!ledger_detail::readAt(fd, t.data(), t.size(), static_cast<off_t>(en.offset)) ||
            ledger_detail::lineSum(t) != en.sum) {
          changed = true;
          break;
        }
        text = std::make_shared<const std::string>(std::move(t));
      } else if (!text) {
        // Another encoding of the block (spacing, ids left out): sent as this node encodes it.
        auto blocks = readRange(b + k, b + k + 1);
        if (!blocks || blocks->empty()) {
          changed = true;
          break;
        }
        auto enc = json::encode(blocks->front());
        if (!enc) break;
        text = std::make_shared<const std::string>(std::move(enc).value());
      }
      total += text->size();
      out.push_back(ChainStore::StoredLine{ledger_detail::hashToHex(en.hash), std::move(text)});
    }
    if (!changed) return out;
    // A line replaced by an adoption meanwhile is read again from the new index.
    {
      std::shared_lock<std::shared_mutex> lk(mu);
      if (rewrites == seen || attempt + 1 >= kReadTries) return out;
    }
  }
}

std::vector<ChainStore::StoredLine> ChainStore::getBlockLines(int64_t from, int64_t limit, size_t maxBytes) const {
  size_t b, e;
  {
    std::shared_lock<std::shared_mutex> lk(impl_->mu);
    std::tie(b, e) = impl_->pageRange(from, limit, kMaxListPage);
  }
  return impl_->readLines(b, e, maxBytes);
}

std::vector<Block> ChainStore::getBlocks(int64_t from, int64_t limit) const {
  auto r = readBlocks(from, limit);
  if (r) return std::move(r.value());
  // The blocks before one that cannot be read back are still right.
  auto [b, e] = [&] {
    std::shared_lock<std::shared_mutex> lk(impl_->mu);
    return impl_->pageRange(from, limit);
  }();
  std::vector<Block> out;
  for (size_t i = b; i < e; ++i) {
    auto one = impl_->readRange(i, i + 1);
    if (!one || one->empty()) break;
    out.push_back(std::move(one->front()));
  }
  return out;
}

Result<std::vector<Block>> ChainStore::readBlocks(int64_t from, int64_t limit) const {
  size_t b, e;
  {
    std::shared_lock<std::shared_mutex> lk(impl_->mu);
    std::tie(b, e) = impl_->pageRange(from, limit);
  }
  if (b >= e) return std::vector<Block>();
  return impl_->readRange(b, e);
}

std::vector<std::string> ChainStore::getBlockHashes(int64_t from, int64_t limit) const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  auto [b, e] = impl_->pageRange(from, limit, kMaxListPage);
  std::vector<std::string> out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) out.push_back(ledger_detail::hashToHex(impl_->index[i].hash));
  return out;
}

const std::string& ChainStore::path() const { return impl_->path; }
int64_t ChainStore::finalityDepth() const { return impl_->finalityDepth; }

}  // namespace kiv
