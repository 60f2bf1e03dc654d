// The chain store: the verified chain in memory, mirrored line by line in chain.jsonl.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <shared_mutex>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"
#include "ledger/store_files.hpp"

namespace kiv {

using ledger_detail::TxBatch;
using ledger_detail::TxCheck;
using ledger_detail::sysError;
using ledger_detail::syncData;
using ledger_detail::syncDir;
using ledger_detail::writeAll;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxLine = 8 * 1024 * 1024;  // a line with its line feed must fit
constexpr size_t kRewriteBuffer = 4096;
constexpr int64_t kDefaultFinalityDepth = 6;
// Lines are decoded in groups of this size on the pool, with at most this much text read
// ahead of the decoders.
constexpr size_t kDecodeGroupBytes = 256 * 1024;
constexpr size_t kDecodeGroupLines = 64;
constexpr size_t kMaxPendingText = 64 * 1024 * 1024;

// Creates dir and its missing parents with permission 0755.
Status mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  if (!parent.empty() && parent != dir) {
    if (auto e = mkdirAll(parent); !e.ok()) return e;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, err);
  }
  return {};
}

std::string joinPath(const std::string& dir, const char* name) {
  std::string p = (std::filesystem::path(dir) / name).lexically_normal().string();
  return p;
}

}  // namespace

std::string defaultChainDir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ".";
  return joinPath(home, ".kiv-node");
}

struct ChainStore::Impl {
  mutable std::shared_mutex mu;
  std::string dir;
  std::string path;
  std::string genesisHash;
  int64_t finalityDepth = kDefaultFinalityDepth;
  double minFeeDravo = 0;
  std::vector<Block> blocks;
  double cumWork = 0;
  bool verified = false;
  // Parsed keys of the senders of blocks taken in after loading: a syncing node meets
  // the same senders page after page.
  std::shared_ptr<ledger_detail::KeyCache> keys = std::make_shared<ledger_detail::KeyCache>(1024);
  std::shared_ptr<ledger_detail::DataDirLock> lock;  // held for the life of the store

  Status loadAndVerify();
  // A block's results prepared before the store's lock was taken: its transfer check,
  // and for a block that passed it, its Merkle root, hash and encoded line (ids filled).
  struct Ahead {
    TxCheck* check = nullptr;
    std::string root, hash, line;
  };
  // With sync false the line is written but not yet made durable: the caller syncs the
  // file once after a run of appends (syncLocked).
  Status appendLocked(Block b, TxCheck* pre = nullptr, Ahead* ahead = nullptr, bool sync = true);
  Status syncLocked();
  Status rewriteLocked(const std::vector<Block>& keep, size_t keepCount, const std::vector<Block>& branch,
                       size_t from);
  int64_t heightLocked() const { return blocks.empty() ? -1 : blocks.back().Height; }
  // The positions [first, end) that getBlocks(from, limit) covers (a limit outside 1..200
  // means 100).
  std::pair<size_t, size_t> pageRange(int64_t from, int64_t limit) const;
  bool holds(const Block& b) const {
    return b.Height >= 0 && b.Height < static_cast<int64_t>(blocks.size()) &&
           blocks[static_cast<size_t>(b.Height)].Hash == b.Hash;
  }
  // Checks branch[from..] in order, each against the one before it (the first against
  // first), transfers on the pool. Returns the index of the first block that fails
  // with its error, or branch.size(); ids are filled in on the passing blocks.
  size_t checkBranch(std::vector<Block>& branch, size_t from, const Block* first, const std::vector<TxCheck*>& pre,
                     Status& err);
  // TryAdoptBranch with the store's lock held; pre[k] is the transfer check of branch[k]
  // made ahead, or null.
  ChainStore::AdoptResult adoptLocked(std::vector<Block>& branch, const std::vector<TxCheck*>& pre,
                                      std::vector<Ahead>* ahead = nullptr);
};

// ---- loading ----

namespace {

// Reads a file line by line; a line longer than kMaxLine - 1 bytes is an error.
class LineReader {
 public:
  LineReader(int fd, const std::string& path) : fd_(fd), path_(path) { buf_.reserve(kReadChunk); }
  // Returns true with a line (without its line feed and a carriage return before it),
  // false at the end of the file or on an error (then err is set).
  bool next(std::string_view& line, Status& err) {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        if (nl - start_ + 1 > kMaxLine) return tooLong(err);
        line = std::string_view(buf_).substr(start_, nl - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = nl + 1;
        scan_ = start_;
        return true;
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ >= kMaxLine) return tooLong(err);
      if (eof_) {
        if (start_ == buf_.size()) return false;
        unterminatedAt_ = base_ + start_;
        line = std::string_view(buf_).substr(start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = scan_ = buf_.size();
        return true;
      }
      // Drop the consumed part before reading more.
      if (start_ > 0) {
        base_ += start_;
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      ssize_t n;
      do n = ::read(fd_, buf_.data() + old, kReadChunk);
      while (n < 0 && errno == EINTR);
      if (n < 0) {
        int e = errno;
        buf_.resize(old);
        err = sysError("read", path_, e);
        return false;
      }
      buf_.resize(old + static_cast<size_t>(n));
      if (n == 0) eof_ = true;
    }
  }

  // The file offset of the last line returned when it had no line feed (the end of the
  // file), or -1.
  int64_t unterminatedAt() const { return unterminatedAt_; }

 private:
  bool tooLong(Status& err) {
    err = Error("chain.jsonl: line too long (limit 8388608 bytes with its line feed)");
    return false;
  }
  int fd_;
  const std::string& path_;
  std::string buf_;
  size_t start_ = 0;
  size_t scan_ = 0;
  bool eof_ = false;
  int64_t base_ = 0;  // file offset of buf_[0]
  int64_t unterminatedAt_ = -1;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

namespace {

// One non-blank line of the chain file on its way to a checked block.
struct LoadItem {
  long long lineNo = 0;
  int64_t unterminatedAt = -1;  // the line ends the file without a line feed: its offset
  TxBatch::Ticket* ticket = nullptr;
  Block block;
  Status decodeErr;
  std::string root, hash;  // computed Merkle root and block hash
  std::atomic<bool> done{false};
};

struct PendingLine {
  LoadItem* item;
  std::string text;
};

}  // namespace

Status ChainStore::Impl::loadAndVerify() {
  std::unique_lock<std::shared_mutex> lk(mu);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      blocks.clear();
      cumWork = 0;
      verified = false;
      return {};
    }
    return sysError("open", path, e);
  }
  FdCloser closer{fd};

  // Lines are read here in order and decoded, hashed and their transfers checked on the
  // pool; the links between blocks are checked as the decoded blocks come in. Reading stops
  // at the first failure that a load in order would reach. The results are then walked in
  // chain order, so the first error is the one a load in order reports.
  std::deque<LoadItem> items;
  TxBatch batch(minFeeDravo);
  std::atomic<size_t> pendingBytes{0};
  Status stopErr;  // a length or read error after the last line read
  std::vector<PendingLine> group;
  size_t groupBytes = 0;

  auto flush = [&] {
    if (group.empty()) return;
    auto job = std::make_shared<std::vector<PendingLine>>(std::move(group));
    group.clear();
    pendingBytes += groupBytes;
    groupBytes = 0;
    batch.run([job, &batch, &pendingBytes] {
      size_t bytes = 0;
      for (auto& p : *job) {
        LoadItem& it = *p.item;
        bytes += p.text.size();
        if (batch.pastFailure(it.ticket)) {
          batch.skip(it.ticket);
        } else if (auto dec = json::decode<Block>(p.text); !dec) {
          it.decodeErr = dec.error();
          batch.markFailed(it.ticket);
        } else {
          it.block = std::move(*dec);
          if (it.block.TxIds.size() <= static_cast<size_t>(kMaxBlockTxs)) it.root = computeMerkleRoot(it.block.TxIds);
          it.hash = computeBlockHash(it.block);
          if (ledger_detail::failsOwnRules(it.block, it.root, it.hash)) batch.markFailed(it.ticket);
          else batch.submit(it.ticket, it.block);
        }
        std::string().swap(p.text);
        it.done.store(true, std::memory_order_release);
      }
      pendingBytes -= bytes;
    });
  };

  // The links between consecutive blocks, checked as far as the blocks are decoded.
  size_t frontier = 0;
  const Block* frontierPrev = nullptr;
  auto advance = [&] {
    while (frontier < items.size() && items[frontier].done.load(std::memory_order_acquire)) {
      LoadItem& it = items[frontier];
      if (!it.decodeErr.ok() || batch.pastFailure(it.ticket)) return;
      if (!ledger_detail::verifyBlockHeaderWith(it.block, frontierPrev, genesisHash, it.root, it.hash).ok()) {
        batch.markFailed(it.ticket);
        return;
      }
      frontierPrev = &it.block;
      ++frontier;
    }
  };

  LineReader reader(fd, path);
  std::string_view line;
  long long n = 0;
  while (batch.firstFailedBlock() == SIZE_MAX) {
    Status rerr;
    if (!reader.next(line, rerr)) {
      if (!rerr.ok()) stopErr = std::move(rerr);
      break;
    }
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    LoadItem& it = items.emplace_back();
    it.lineNo = ++n;
    it.unterminatedAt = reader.unterminatedAt();
    it.ticket = batch.reserve();
    group.push_back({&it, std::string(t)});
    groupBytes += t.size();
    if (groupBytes >= kDecodeGroupBytes || group.size() >= kDecodeGroupLines) flush();
    advance();
    // Bound the text read ahead of the decoders.
    while (pendingBytes.load() > kMaxPendingText) batch.helpOnce();
  }
  flush();

  std::vector<TxCheck>& checks = batch.wait();
  const Block* prev = nullptr;
  const auto failedAt = [](const Block& b, Error e) {
    return Error::wrap(strf("local verification failed at height %lld: ", static_cast<long long>(b.Height)),
                       std::move(e));
  };
  // A last line without a line feed that does not decode is what a kill in the middle of
  // an append leaves behind; it is cut off. Any other bad line stops the load.
  int64_t tornAt = -1;
  for (size_t k = 0; k < items.size(); ++k) {
    LoadItem& it = items[k];
    if (checks[k].skipped) break;  // past a failure found below; not reached
    if (!it.decodeErr.ok() && it.unterminatedAt >= 0 && k + 1 == items.size()) {
      tornAt = it.unterminatedAt;
      break;
    }
    if (!it.decodeErr.ok()) return Error::wrap(strf("corrupt chain.jsonl at line %lld: ", it.lineNo), it.decodeErr.error());
    if (auto st = ledger_detail::verifyBlockHeaderWith(it.block, prev, genesisHash, it.root, it.hash); !st.ok())
      return failedAt(it.block, st.error());
    if (auto st = ledger_detail::applyTxCheck(it.block, checks[k]); !st.ok()) return failedAt(it.block, st.error());
    prev = &it.block;
  }
  if (tornAt >= 0) {
    items.pop_back();
  } else if (batch.firstFailedBlock() != SIZE_MAX) {
    return Error("chain.jsonl: verification ended without a result");
  }
  if (!stopErr.ok()) return stopErr;
  // Repair the end of the file so that the next append starts a line of its own.
  if (tornAt >= 0) {
    if (::truncate(path.c_str(), static_cast<off_t>(tornAt)) != 0) return sysError("truncate", path, errno);
  } else if (!items.empty() && items.back().unterminatedAt >= 0) {
    int wfd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (wfd < 0) return sysError("open", path, errno);
    bool ok = writeAll(wfd, "\n", 1);
    int werr = errno;
    if (::close(wfd) != 0 && ok) return sysError("close", path, errno);
    if (!ok) return sysError("write", path, werr);
  }

  std::vector<Block> out;
  out.reserve(items.size());
  double work = 0;
  for (auto& it : items) {
    work += blockWork(&it.block);
    out.push_back(std::move(it.block));
  }
  blocks = std::move(out);
  cumWork = work;
  verified = !blocks.empty();
  return {};
}

// ---- appending and rewriting ----

Status ChainStore::Impl::appendLocked(Block b, TxCheck* pre, Ahead* ahead, bool sync) {
  const Block* head = blocks.empty() ? nullptr : &blocks.back();
  std::string line;
  if (ahead && !ahead->line.empty()) {
    if (auto st = ledger_detail::verifyBlockHeaderWith(b, head, genesisHash, ahead->root, ahead->hash); !st.ok()) return st;
    if (auto st = ledger_detail::applyTxCheck(b, *ahead->check); !st.ok()) return st;
    line = std::move(ahead->line);  // taken, not copied, under the lock
  } else {
    if (pre && !pre->skipped) {
      if (auto st = verifyBlockHeader(b, head, genesisHash); !st.ok()) return st;
      if (auto st = ledger_detail::applyTxCheck(b, *pre); !st.ok()) return st;
    } else {
      if (auto st = verifyBlockFull(b, head, genesisHash, minFeeDravo); !st.ok()) return st;
    }
    auto enc = json::encode(b);
    if (!enc) return enc.error();
    line = std::move(*enc);
    line.push_back('\n');
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  // A failed write must not leave part of a line behind: the file is cut back to its
  // length before the append, so memory and file stay equal and the next load succeeds.
  struct stat st;
  off_t before = ::fstat(fd, &st) == 0 ? st.st_size : -1;
  bool wrote = writeAll(fd, line.data(), line.size());
  int werr = errno;
  if (!wrote) {
    if (before >= 0) (void)::ftruncate(fd, before);
    ::close(fd);
    return sysError("write", path, werr);
  }
  // The block is on disk before anyone hears of it from this node.
  if (sync) {
    if (auto st = syncData(fd, path); !st.ok()) {
      if (before >= 0) (void)::ftruncate(fd, before);
      ::close(fd);
      return st;
    }
  }
  if (::close(fd) != 0) {
    int cerr = errno;
    if (before >= 0) (void)::truncate(path.c_str(), before);
    return sysError("close", path, cerr);
  }
  cumWork += blockWork(&b);
  blocks.push_back(std::move(b));
  verified = true;
  return {};
}

Status ChainStore::Impl::syncLocked() {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  auto st = syncData(fd, path);
  ::close(fd);
  return st;
}

Status ChainStore::Impl::rewriteLocked(const std::vector<Block>& keep, size_t keepCount,
                                       const std::vector<Block>& branch, size_t from) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", tmp, errno);
  std::string buf;
  buf.reserve(kRewriteBuffer);
  Status err;
  auto flush = [&]() -> bool {
    if (buf.empty()) return true;
    if (!writeAll(fd, buf.data(), buf.size())) {
      err = sysError("write", tmp, errno);
      return false;
    }
    buf.clear();
    return true;
  };
  auto put = [&](const Block& b) -> bool {
    auto enc = json::encode(b);
    if (!enc) {
      err = enc.error();
      return false;
    }
    buf += *enc;
    buf.push_back('\n');
    return buf.size() < kRewriteBuffer || flush();
  };
  bool ok = true;
  for (size_t i = 0; ok && i < keepCount; ++i) ok = put(keep[i]);
  for (size_t i = from; ok && i < branch.size(); ++i) ok = put(branch[i]);
  if (ok) ok = flush();
  // The new file is durable before it replaces the old one, and the rename after it.
  if (ok) {
    if (auto st = syncData(fd, tmp); !st.ok()) {
      err = std::move(st);
      ok = false;
    }
  }
  if (!ok) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return Error("rename " + tmp + " " + path + ": " + std::strerror(e));
  }
  return syncDir(dir);
}

// ---- the store ----

ChainStore::ChainStore() : impl_(std::make_unique<Impl>()) {}
ChainStore::~ChainStore() = default;

Result<std::unique_ptr<ChainStore>> openChainStore(std::string_view dirIn, std::string_view genesisHash,
                                                   int64_t finalityDepth, double minFeeDravo) {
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
  if (auto e = m.loadAndVerify(); !e.ok()) return e.error();
  return s;
}

Status ChainStore::appendVerified(Block b) {
  Impl& m = *impl_;
  std::unique_lock<std::shared_mutex> lk(m.mu);
  if (!m.blocks.empty()) {
    int64_t H = m.heightLocked();
    int64_t h = b.Height;
    if (h <= H) {
      if (m.holds(b)) return {};
      int64_t F = std::max<int64_t>(0, H - m.finalityDepth);
      if (h > F)
        return errorf("fork block #%lld does not extend head #%lld", static_cast<long long>(h),
                      static_cast<long long>(H));
      return errorf("finality violation: block #%lld rejected (finalized height is #%lld, depth=%lld)",
                    static_cast<long long>(h), static_cast<long long>(F), static_cast<long long>(m.finalityDepth));
    }
  }
  return m.appendLocked(std::move(b));
}

size_t ChainStore::Impl::checkBranch(std::vector<Block>& branch, size_t from, const Block* first,
                                     const std::vector<TxCheck*>& pre, Status& err) {
  // Block rules first, in order; the transfers of every block that passes them and was
  // not checked ahead go to the pool. A block whose rules fail ends the list.
  TxBatch batch(minFeeDravo, keys);
  std::vector<size_t> posOf(branch.size(), SIZE_MAX);
  size_t headerFail = branch.size();
  Status headerErr;
  for (size_t k = from; k < branch.size(); ++k) {
    const Block* prev = k == from ? first : &branch[k - 1];
    if (auto st = verifyBlockHeader(branch[k], prev, genesisHash); !st.ok()) {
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
      if (auto st = verifyBlockFull(branch[k], k == from ? first : &branch[k - 1], genesisHash, minFeeDravo); !st.ok()) {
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

ChainStore::AdoptResult ChainStore::TryAdoptBranch(std::vector<Block> branch) {
  std::unique_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->adoptLocked(branch, std::vector<TxCheck*>(branch.size(), nullptr));
}

ChainStore::AdoptResult ChainStore::Impl::adoptLocked(std::vector<Block>& branch, const std::vector<TxCheck*>& pre,
                                                      std::vector<Ahead>* ahead) {
  if (branch.empty()) return {false, Status()};
  Impl& m = *this;

  // Appends branch[from..] one by one; the transfers of all of them are checked up front
  // on the pool (unless checked ahead), and each append then takes its block's result.
  auto appendFrom = [&](size_t from) -> AdoptResult {
    TxBatch batch(m.minFeeDravo, m.keys);
    std::vector<size_t> posOf(branch.size(), SIZE_MAX);
    const Block* prev = m.blocks.empty() ? nullptr : &m.blocks.back();
    for (size_t k = from; k < branch.size(); ++k) {
      if (pre[k]) continue;
      if (!verifyBlockHeader(branch[k], k == from ? prev : &branch[k - 1], m.genesisHash).ok()) break;
      posOf[k] = batch.add(branch[k]);
    }
    std::vector<TxCheck>& checks = batch.wait();
    // One sync for the whole run, also when it stops early: the blocks appended stay.
    size_t appended = 0;
    Status err;
    for (size_t k = from; k < branch.size(); ++k) {
      TxCheck* c = pre[k] ? pre[k] : posOf[k] != SIZE_MAX ? &checks[posOf[k]] : nullptr;
      if (auto st = m.appendLocked(std::move(branch[k]), c, ahead ? &(*ahead)[k] : nullptr, false); !st.ok()) {
        err = std::move(st);
        break;
      }
      ++appended;
    }
    if (appended > 0) {
      if (auto st = m.syncLocked(); !st.ok() && err.ok()) err = std::move(st);
    }
    if (!err.ok()) return {false, std::move(err)};
    return {true, Status()};
  };

  if (m.blocks.empty()) {
    if (branch.front().Height != 0)
      return {false, errorf("cannot adopt branch starting at #%lld on empty chain",
                            static_cast<long long>(branch.front().Height))};
    return appendFrom(0);
  }

  int64_t H = m.heightLocked();
  int64_t D = m.finalityDepth;
  size_t j = 0;
  while (j < branch.size() && m.holds(branch[j])) ++j;
  if (j == branch.size()) return {false, Status()};
  int64_t d = branch[j].Height;
  if (d == H + 1) return appendFrom(j);
  int64_t F = std::max<int64_t>(0, H - D);
  if (d <= F)
    return {false, errorf("finality checkpoint violation: reorg at height #%lld rejected (finalized up to #%lld, "
                          "depth=%lld)",
                          static_cast<long long>(d), static_cast<long long>(F), static_cast<long long>(D))};
  if (d > H + 1)
    return {false,
            errorf("branch gap: divHeight=%lld > head+1=%lld", static_cast<long long>(d), static_cast<long long>(H + 1))};

  // F < d <= H, and d >= 1 because F >= 0.
  Status err;
  if (m.checkBranch(branch, j, &m.blocks[static_cast<size_t>(d - 1)], pre, err) < branch.size())
    return {false, std::move(err)};
  double wNew = 0;
  for (size_t k = j; k < branch.size(); ++k) wNew += blockWork(&branch[k]);
  double wOld = 0;
  for (size_t h = static_cast<size_t>(d); h < m.blocks.size(); ++h) wOld += blockWork(&m.blocks[h]);
  if (wNew <= wOld) return {false, Status()};

  // The file is replaced first; memory follows only when it was, so the two never differ.
  if (auto st = m.rewriteLocked(m.blocks, static_cast<size_t>(d), branch, j); !st.ok()) return {false, std::move(st)};
  m.blocks.resize(static_cast<size_t>(d));
  for (size_t k = j; k < branch.size(); ++k) m.blocks.push_back(std::move(branch[k]));
  m.cumWork = wNew + (m.cumWork - wOld);
  return {true, Status()};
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
    // Blocks the chain holds need no checks; while the store is busy (appending the
    // page before this one) every block is checked rather than waited for.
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
    if (!st.batch) st.batch.emplace(impl_->minFeeDravo, impl_->keys);
    st.posOf[k] = st.batch->add(b);
  }
  return pb;
}

ChainStore::AdoptResult ChainStore::TryAdoptBranch(PreparedBranch pb) {
  if (!pb.st_) return {false, Status()};
  auto& st = *pb.st_;
  std::vector<TxCheck*> pre(st.blocks.size(), nullptr);
  std::vector<TxCheck>* checks = st.batch ? &st.batch->wait() : nullptr;
  for (size_t k = 0; k < st.blocks.size(); ++k) {
    if (st.posOf[k] == SIZE_MAX) continue;
    TxCheck* c = pre[k] = &(*checks)[st.posOf[k]];
    // A block whose transfers passed gets its ids and its line now, outside the lock; the
    // same ids would be filled in at its append.
    if (c->skipped || c->failIndex >= 0) continue;
    if (!ledger_detail::applyTxCheck(st.blocks[k], *c).ok()) continue;
    auto enc = json::encode(st.blocks[k]);
    if (!enc) continue;
    st.ahead[k].check = c;
    st.ahead[k].line = std::move(*enc);
    st.ahead[k].line.push_back('\n');
  }
  std::unique_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->adoptLocked(st.blocks, pre, &st.ahead);
}

int64_t ChainStore::height() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->heightLocked();
}

std::optional<Block> ChainStore::headCopy() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  if (impl_->blocks.empty()) return std::nullopt;
  return impl_->blocks.back();
}

std::string ChainStore::headHash() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  if (impl_->blocks.empty()) return {};
  return impl_->blocks.back().Hash;
}

double ChainStore::totalWork() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->cumWork;
}

bool ChainStore::isVerified() const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  return impl_->verified;
}

std::pair<size_t, size_t> ChainStore::Impl::pageRange(int64_t from, int64_t limit) const {
  if (from < 0) from = 0;
  if (from >= static_cast<int64_t>(blocks.size())) return {0, 0};
  if (limit < 1 || limit > 200) limit = 100;
  size_t end = static_cast<size_t>(std::min<int64_t>(from + limit, static_cast<int64_t>(blocks.size())));
  return {static_cast<size_t>(from), end};
}

std::vector<Block> ChainStore::getBlocks(int64_t from, int64_t limit) const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  auto [b, e] = impl_->pageRange(from, limit);
  const auto& blocks = impl_->blocks;
  return std::vector<Block>(blocks.begin() + static_cast<std::ptrdiff_t>(b),
                            blocks.begin() + static_cast<std::ptrdiff_t>(e));
}

std::vector<std::string> ChainStore::getBlockHashes(int64_t from, int64_t limit) const {
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  auto [b, e] = impl_->pageRange(from, limit);
  std::vector<std::string> out;
  out.reserve(e - b);
  for (size_t i = b; i < e; ++i) out.push_back(impl_->blocks[i].Hash);
  return out;
}

const std::string& ChainStore::path() const { return impl_->path; }
int64_t ChainStore::finalityDepth() const { return impl_->finalityDepth; }

}  // namespace kiv
