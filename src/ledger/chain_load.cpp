// Loading the chain file at start: the file is read in windows of whole lines; each
// window is cut into segments that are decoded, hashed and linked on every core, and the
// transfers of a decoded block go to the pool at once. The windows are then walked in
// order for the links between segments and the first failure, exactly as a walk line by
// line would find it; the outcome of a window's transfer checks is weighed only after the
// next window was walked, so that the pool always holds the checks of more than one
// window. A few windows are read ahead of the walk. Only the index stays in memory.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/chain_store_impl.hpp"
#include "ledger/load_segments.hpp"

namespace kiv {

using ledger_detail::DecodeContext;
using ledger_detail::Fd;
using ledger_detail::IndexEntry;
using ledger_detail::LoadRec;
using ledger_detail::LoadSegment;
using ledger_detail::sysError;
using ledger_detail::TxBatch;
using ledger_detail::TxCheck;

namespace {

// Windows start small and grow only to hold a long line; after a window of blocks without
// transfers the next ones are smaller still.
constexpr size_t kWindow = 4 * 1024 * 1024;
constexpr size_t kLightWindow = 1024 * 1024;
// Bytes read and decoded ahead of the window walked, in at least two windows: enough that
// the pool still has work queued when the walk waits for a window's last checks, and that
// its threads are not woken for a light window's few jobs at a time; few enough to bound
// the memory (each window holds its blocks with transfers until it is walked and checked).
constexpr size_t kBytesAhead = 4 * 1024 * 1024;
constexpr size_t kMinWindowsAhead = 2, kMaxWindowsAhead = 16;
// Windows walked whose transfer checks may still run while the next one is walked.
constexpr size_t kWindowsChecking = 1;
// Heavy blocks are made on the pool's threads and freed by the walk, so that every
// thread's heap keeps the most it ever held; their memory goes back to the system after
// windows of this many bytes, and at the end, not after every window: a trim holds each
// heap's lock while it runs and costs the page faults of the memory taken again.
constexpr uint64_t kTrimEvery = 16 * 1024 * 1024;
constexpr size_t kMaxWindow = 16 * 1024 * 1024;
constexpr size_t kMinSegment = 64 * 1024;

// Fills buf from off on until it is full or the file ends; false on a read error.
bool fill(int fd, std::string& buf, uint64_t off, size_t& got) {
  got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

namespace ledger_detail {
namespace {
std::atomic<size_t> gLoadWindow{0};
}
void setLoadWindowBytes(size_t n) { gLoadWindow = n; }
size_t loadWindowBytes() {
  size_t n = gLoadWindow.load();
  return n ? std::min(n, kMaxWindow) : kWindow;
}
}  // namespace ledger_detail

Status ChainStore::Impl::recoverJournal() {
  const std::string jpath = journalPath();
  bool torn = false;
  auto j = ledger_detail::readJournal(jpath, &torn);
  if (!j) return j.error();
  if (!j.value()) {
    // An adoption stopped before its journal was complete never touched the chain file.
    if (torn) return removeFile(jpath);
    return {};
  }
  // A complete journal: the adoption it records is finished first.
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (f.fd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
  if (static_cast<uint64_t>(st.st_size) < j.value()->from)
    return errorf("chain.jsonl.tmp: the adoption it records starts at byte %llu, past the end of chain.jsonl",
                  static_cast<unsigned long long>(j.value()->from));
  bool touched = false;
  if (auto e = ledger_detail::applyJournal(f.fd, path, *j.value(), &touched); !e.ok()) return e;
  if (ledger_detail::crashHere("chain-synced")) return ledger_detail::stoppedAt("chain-synced");
  return removeFile(jpath);
}

namespace {

Error failedAt(int64_t height, const Error& e) {
  return Error::wrap(strf("local verification failed at height %lld: ", static_cast<long long>(height)), e);
}

// A window of whole lines from off on, being decoded on the pool (and its transfers
// checked there as its blocks are decoded).
struct Window {
  uint64_t off = 0;
  size_t n = 0;
  bool eof = false;
  Status readErr;  // met when this window is reached
  bool tooLong = false;  // readErr is a line longer than a line may be
  std::string buf;
  std::vector<LoadSegment> segs;
  // Filled by the walk: the lines that passed, in order (the first ones of the window),
  // and how many of them have transfers.
  std::vector<LoadRec*> accepted;
  size_t withTxs = 0;
  std::unique_ptr<TxBatch> decode;  // last: waits for the decoding before the rest goes
};

// One load of a chain file into a store: windows read ahead and decoded on the pool, walked
// in order, their transfer checks weighed one window behind the walk, then indexed.
class Loader {
 public:
  Loader(ChainStore::Impl& s, int fd, uint64_t size);
  Status run();

 private:
  // Reading windows.
  std::unique_ptr<Window> readWindow(uint64_t off);
  void readAhead();
  void stopReading();
  // Walking a window: false once a line fails or the reading must stop.
  bool walk(Window& w);
  Status linkFirst(const LoadRec& r) const;
  // A failure on a line: where the good lines before it end, for an offline repair.
  void damagedAt(uint64_t offset, int64_t lastGood, bool notABlock = false);
  // The transfer checks of a walked window, then its index entries.
  Status settleOldest();
  Status weighTransfers(Window& w);
  void indexWindow(Window& w);
  void release(std::unique_ptr<Window> w);
  // The end of the file and the head block.
  Status repairEnd();
  Status publishHead();

  ChainStore::Impl& s_;
  const int fd_;
  const uint64_t size_;  // at the start, for the progress estimate
  DecodeContext ctx_;
  size_t parts_;
  size_t heavySize_, lightSize_, windowSize_;

  std::deque<std::unique_ptr<Window>> ahead_;     // read, being decoded, in file order
  std::deque<std::unique_ptr<Window>> checking_;  // walked, their checks still running
  std::vector<std::string> spare_;                // buffers of settled windows, taken again
  uint64_t readAt_ = 0;
  bool readDone_ = false;
  uint64_t heavyFreed_ = 0;  // bytes of heavy windows freed since the last trim

  // The walk in file order.
  long long lineNo_ = 0;
  bool havePrev_ = false;  // the block the next one links to: its height and hash
  int64_t prevHeight_ = -1;
  uint8_t prevHash_[32] = {};
  Status stopErr_;       // a length or read error after the last line read
  Status firstErr_;      // the first line that fails (before its transfers are weighed)
  int64_t tornAt_ = -1;  // a last line cut short: dropped, the file cut there

  // What the index step keeps.
  bool lastUnterminated_ = false;
  std::string lastLine_;  // the head's line
  std::unique_ptr<Block> lastBlock_;
};

Loader::Loader(ChainStore::Impl& s, int fd, uint64_t size) : s_(s), fd_(fd), size_(size) {
  ctx_.genesis = &s.genesisHash;
  ctx_.minFee = s.minFeeDravo;
  ctx_.pool = s.pool.get();
  ctx_.keys = std::make_shared<ledger_detail::KeyCache>();
  if (s.progress) ctx_.checked = &s.progress->checked;  // blocks with transfers, as they finish
  parts_ = static_cast<size_t>(std::max(1, ledger_detail::poolThreads(s.pool.get()))) * 4;
  // Windows of blocks without transfers are read smaller: their blocks are light, and the
  // memory in flight is then small beside the index of a long chain.
  heavySize_ = ledger_detail::loadWindowBytes();
  lightSize_ = std::min(heavySize_, kLightWindow);
  windowSize_ = heavySize_;
}

std::unique_ptr<Window> Loader::readWindow(uint64_t off) {
  auto w = std::make_unique<Window>();
  w->off = off;
  if (!spare_.empty()) {
    w->buf = std::move(spare_.back());
    spare_.pop_back();
    if (w->buf.capacity() > 2 * windowSize_) std::string().swap(w->buf);  // grown for long lines or heavy blocks
  }
  w->buf.resize(windowSize_);
  for (;;) {
    size_t got = 0;
    if (!fill(fd_, w->buf, off, got)) {
      w->readErr = sysError("read", s_.path, errno);
      return w;
    }
    if (got == 0) return nullptr;
    w->eof = got < w->buf.size();
    w->n = got;
    if (w->eof) break;
    const char* last = static_cast<const char*>(memrchr(w->buf.data(), '\n', got));
    if (!last && w->buf.size() < kMaxWindow) {
      w->buf.resize(std::min(kMaxWindow, w->buf.size() * 2));
      continue;
    }
    if (!last) {
      // A window of 16 MiB without a line feed holds more than a line may.
      w->readErr = ledger_detail::lineTooLong();
      w->tooLong = true;
      return w;
    }
    w->n = static_cast<size_t>(last - w->buf.data()) + 1;
    break;
  }
  // Decode, hash and link within segments, on every core.
  w->segs = ledger_detail::cutSegments(w->buf.data(), w->n, std::min(parts_, w->n / kMinSegment + 1));
  w->decode = std::make_unique<TxBatch>(s_.pool.get(), s_.minFeeDravo);
  // Ahead of the checks already queued (they are the pool's work while it decodes), the
  // first segment first.
  for (auto sg = w->segs.rbegin(); sg != w->segs.rend(); ++sg) {
    LoadSegment* sp = &*sg;
    const char* data = w->buf.data();
    const DecodeContext* ctx = &ctx_;
    w->decode->run([data, off, sp, ctx] { ledger_detail::decodeSegment(data, off, *sp, *ctx); }, true);
  }
  return w;
}

// None is read past a failure found.
void Loader::readAhead() {
  const size_t want = std::clamp(kBytesAhead / windowSize_, kMinWindowsAhead, kMaxWindowsAhead);
  while (!readDone_ && ahead_.size() < want) {
    auto w = readWindow(readAt_);
    if (!w) {
      readDone_ = true;
      break;
    }
    if (!w->readErr.ok() || w->eof) readDone_ = true;
    else readAt_ = w->off + w->n;
    ahead_.push_back(std::move(w));
  }
}

// What is ahead already is dropped (once its jobs end).
void Loader::stopReading() {
  readDone_ = true;
  ahead_.clear();
}

Status Loader::linkFirst(const LoadRec& r) const {
  Block stub;
  if (havePrev_) stub = ledger_detail::linkStub(prevHeight_, ledger_detail::hashToHex(prevHash_));
  return ledger_detail::verifyBlockHeaderWith(*r.block, havePrev_ ? &stub : nullptr, s_.genesisHash, r.root,
                                              r.hashHex);
}

void Loader::damagedAt(uint64_t offset, int64_t lastGood, bool notABlock) {
  ChainStore::Impl::Damage* d = s_.damage;
  if (!d) return;
  d->found = true;
  d->notABlock = notABlock;
  d->keepTo = offset;
  d->lastGood = lastGood;
}

// In order: numbering, the links between segments, the first failure.
bool Loader::walk(Window& w) {
  for (auto& sg : w.segs) {
    for (auto& r : sg.recs) {
      const int64_t before = havePrev_ ? prevHeight_ : -1;  // the last good block
      if (r.kind == LoadRec::kTooLong) {
        stopErr_ = ledger_detail::lineTooLong();
        damagedAt(r.offset, before, true);
        return false;
      }
      ++lineNo_;
      if (r.kind == LoadRec::kDecode) {
        if (r.unterminated) {
          tornAt_ = static_cast<int64_t>(r.offset);
        } else {
          firstErr_ = Error::wrap(strf("corrupt chain.jsonl at line %lld: ", lineNo_), r.err.error());
          damagedAt(r.offset, before, true);
        }
        return false;
      }
      if (r.kind == LoadRec::kHeader) {
        firstErr_ = failedAt(r.height, r.err.error());
        damagedAt(r.offset, before);
        return false;
      }
      if (!r.linked) {
        if (auto st = linkFirst(r); !st.ok()) {
          firstErr_ = failedAt(r.block->Height, st.error());
          damagedAt(r.offset, before);
          return false;
        }
      }
      havePrev_ = true;
      prevHeight_ = r.height;
      std::memcpy(prevHash_, r.hash, 32);
      if (r.txPos != SIZE_MAX) ++w.withTxs;
      w.accepted.push_back(&r);
    }
  }
  return true;
}

// The transfer checks of the accepted blocks (the first ones of the window), segment by
// segment, in order.
Status Loader::weighTransfers(Window& w) {
  size_t left = w.accepted.size();
  for (auto& sg : w.segs) {
    if (left == 0) break;
    size_t k = std::min(left, sg.recs.size());
    left -= k;
    if (!sg.txs) continue;
    std::vector<TxCheck>& checks = sg.txs->wait();
    for (size_t i = 0; i < k; ++i) {
      LoadRec& r = sg.recs[i];
      if (r.txPos == SIZE_MAX) continue;
      if (auto st = ledger_detail::applyTxCheck(*r.block, checks[r.txPos]); !st.ok()) {
        damagedAt(r.offset, r.height - 1);
        return failedAt(r.height, st.error());
      }
    }
  }
  return {};
}

void Loader::indexWindow(Window& w) {
  for (LoadRec* r : w.accepted) {
    IndexEntry e{};
    std::memcpy(e.hash, r->hash, 32);
    e.offset = r->offset;
    e.len = r->len;
    e.sum = r->sum;
    e.work = r->work;
    e.canonical = r->canonical ? 1 : 0;
    s_.fileIds(e.hash, r->txKeys);
    s_.index.push_back(e);
    s_.cumWork += r->work;
  }
  if (!w.accepted.empty()) {
    LoadRec* r = w.accepted.back();
    lastLine_.assign(w.buf.data() + (r->offset - w.off), r->len);
    lastUnterminated_ = r->unterminated;
    lastBlock_ = r->block && !r->block->P2PTxs.empty() ? std::move(r->block) : nullptr;
  }
  if (LoadProgress* p = s_.progress) {
    p->checked.fetch_add(static_cast<int64_t>(w.accepted.size() - w.withTxs));
    // The blocks still to come, estimated from the bytes still to read.
    const uint64_t done = w.off + w.n;
    const auto have = static_cast<int64_t>(s_.index.size());
    int64_t rest = done < size_ && done > 0 ? static_cast<int64_t>(static_cast<double>(size_ - done) * have / done) : 0;
    p->total.store(have + rest);
  }
}

// The window's buffer serves a later window; its blocks go now.
void Loader::release(std::unique_ptr<Window> w) {
  if (w->withTxs > 0) heavyFreed_ += w->n;
  std::string buf = std::move(w->buf);
  w.reset();
  if (!readDone_) spare_.push_back(std::move(buf));
  if (heavyFreed_ >= kTrimEvery) {
    ::malloc_trim(0);
    heavyFreed_ = 0;
  }
}

Status Loader::settleOldest() {
  std::unique_ptr<Window> w = std::move(checking_.front());
  checking_.pop_front();
  if (auto st = weighTransfers(*w); !st.ok()) return st;
  // The failing line ends the last window walked; the transfers before it came first.
  if (checking_.empty() && !firstErr_.ok()) return firstErr_;
  indexWindow(*w);
  release(std::move(w));
  return {};
}

Status Loader::run() {
  readAhead();
  while (!ahead_.empty()) {
    std::unique_ptr<Window> w = std::move(ahead_.front());
    ahead_.pop_front();
    if (!w->readErr.ok()) {
      stopErr_ = w->readErr;
      if (w->tooLong) damagedAt(w->off, havePrev_ ? prevHeight_ : -1, true);
      stopReading();
      break;
    }
    w->decode->wait();
    bool more = walk(*w);
    windowSize_ = w->withTxs > 0 ? heavySize_ : lightSize_;
    if (more) readAhead();
    else stopReading();
    checking_.push_back(std::move(w));
    if (!more) break;
    while (checking_.size() > kWindowsChecking)
      if (auto st = settleOldest(); !st.ok()) return st;
  }
  while (!checking_.empty())
    if (auto st = settleOldest(); !st.ok()) return st;
  // What the windows held goes back once, at the end: the heaps of the pool's threads kept
  // the most any window needed.
  spare_.clear();
  ::malloc_trim(0);
  if (!firstErr_.ok()) return firstErr_;
  if (!stopErr_.ok()) return stopErr_;
  if (auto st = repairEnd(); !st.ok()) return st;
  return publishHead();
}

// Repairs the end of the file so that the next append starts a line of its own.
Status Loader::repairEnd() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return sysError("stat", s_.path, errno);
  s_.fileEnd = static_cast<uint64_t>(st.st_size);
  if (tornAt_ >= 0 || (!s_.index.empty() && lastUnterminated_)) {
    Fd wf;
    wf.fd = fileCalls().open(s_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (wf.fd < 0) return sysError("open", s_.path, errno);
    if (tornAt_ >= 0) {
      if (auto e = cutAt(wf.fd, s_.path, static_cast<uint64_t>(tornAt_)); !e.ok()) return e;
      s_.fileEnd = static_cast<uint64_t>(tornAt_);
    } else {
      if (auto e = writeAt(wf.fd, s_.path, "\n", -1); !e.ok()) return e;
      s_.fileEnd += 1;
    }
  }
  return s_.openReader();
}

Status Loader::publishHead() {
  if (s_.progress) s_.progress->total.store(static_cast<int64_t>(s_.index.size()));
  if (s_.index.empty()) return {};
  if (!lastBlock_) {
    std::string_view t = lastLine_;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    auto dec = json::decode<Block>(trimSpace(t));
    if (!dec) return dec.error();
    lastBlock_ = std::make_unique<Block>(std::move(*dec));
    ledger_detail::fillTxIds(*lastBlock_);
  }
  s_.head = std::shared_ptr<const Block>(std::move(lastBlock_));
  s_.recent.clear();
  s_.recentBytes = 0;
  s_.recentFrom = s_.heightNow();
  s_.cacheLine(std::make_shared<const std::string>(std::move(lastLine_)));
  s_.verified = true;
  return {};
}

}  // namespace

Status ChainStore::Impl::loadAndVerify() {
  std::lock_guard<std::mutex> wl(wmu);
  std::unique_lock<std::shared_mutex> lk(mu);
  index.clear();
  cumWork = 0;
  verified = false;
  fileEnd = 0;
  if (auto e = recoverJournal(); !e.ok()) return e;

  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    int e = errno;
    if (e == ENOENT) {
      if (progress) progress->total.store(0);
      return {};
    }
    return sysError("open", path, e);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
  return Loader(*this, f.fd, static_cast<uint64_t>(st.st_size)).run();
}

}  // namespace kiv
