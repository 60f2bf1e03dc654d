// Loading the chain file at start: the file is read in windows of whole lines; each
// window is cut into segments that are decoded, hashed and linked on every core, and the
// transfers of a decoded block go to the pool at once. The windows are then walked in
// order for the links between segments, the outcome of the transfer checks and the first
// failure, exactly as a walk line by line would find it. A few windows are read ahead of
// the walk, so that the checks of one window run while the next ones are decoded. Only
// the index stays in memory.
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

namespace kiv {

using ledger_detail::Fd;
using ledger_detail::IndexEntry;
using ledger_detail::sysError;
using ledger_detail::TxBatch;
using ledger_detail::TxCheck;

namespace {

// Windows start small and grow only to hold a long line; after a window of blocks without
// transfers the next ones are smaller still.
constexpr size_t kWindow = 4 * 1024 * 1024;
constexpr size_t kLightWindow = 1024 * 1024;
// Windows read and decoded ahead of the one walked: enough that the pool still has checks
// queued when the walk waits for a window's last ones, few enough to bound the memory
// (each window holds its blocks with transfers until it is walked and checked).
constexpr size_t kWindowsAhead = 2;
// Heavy blocks are made on the pool's threads and freed by the walk, so that every
// thread's heap keeps the most it ever held; their memory goes back to the system after
// windows of this many bytes, and at the end, not after every window: a trim holds each
// heap's lock while it runs and costs the page faults of the memory taken again.
constexpr uint64_t kTrimEvery = 16 * 1024 * 1024;
constexpr size_t kMaxWindow = 16 * 1024 * 1024;
constexpr size_t kMaxLine = 8 * 1024 * 1024;  // a line with its line feed must fit
constexpr size_t kMinSegment = 64 * 1024;

Error tooLong() { return Error("chain.jsonl: line too long (limit 8388608 bytes with its line feed)"); }

// One non-blank line of a window.
struct Rec {
  enum Kind : uint8_t { kOk, kDecode, kTooLong, kHeader };
  Kind kind = kOk;
  bool unterminated = false;
  bool canonical = false;
  bool linked = false;  // its link to the line before was checked in its segment
  uint32_t len = 0;
  size_t txPos = SIZE_MAX;  // its place in the segment's transfer checks
  uint64_t offset = 0;
  uint64_t sum = 0;
  double work = 0;
  int64_t height = 0;
  uint8_t hash[32] = {};
  std::vector<uint64_t> txKeys;  // its transfer ids, for the id index
  Status err;
  // Kept for the walk: a block with transfers (to check them), the first block of a
  // segment (to link it) with its computed root and hash.
  std::unique_ptr<Block> block;
  std::string root, hashHex;
};

struct Segment {
  size_t begin = 0, end = 0;  // in the window
  std::vector<Rec> recs;
  // The transfer checks of its blocks; after recs, so that it waits for them before the
  // blocks go.
  std::unique_ptr<TxBatch> txs;
};

// What the decoding of every segment shares.
struct DecodeContext {
  const std::string* genesis = nullptr;
  double minFee = 0;
  std::shared_ptr<ledger_detail::KeyCache> keys;
  std::atomic<int64_t>* checked = nullptr;  // blocks with transfers checked, for the progress report
};

bool lineIsExact(std::string_view raw, std::string_view trimmed, const Block& b) {
  if (raw.size() != trimmed.size()) return false;
  for (const auto& tx : b.P2PTxs)
    if (tx.TxID.empty()) return false;  // filled in memory: the file line differs
  auto enc = json::encode(b);
  return enc && *enc == trimmed;
}

void decodeSegment(const char* buf, uint64_t base, Segment& seg, const DecodeContext& ctx) {
  const std::string& genesis = *ctx.genesis;
  size_t pos = seg.begin;
  Block prev;  // only its height and hash are read
  bool havePrev = false;
  while (pos < seg.end) {
    const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', seg.end - pos));
    size_t lineEnd = nl ? static_cast<size_t>(nl - buf) : seg.end;
    size_t len = lineEnd - pos;
    if (len >= kMaxLine) {
      Rec r;
      r.kind = Rec::kTooLong;
      r.offset = base + pos;
      seg.recs.push_back(std::move(r));
      return;
    }
    std::string_view raw(buf + pos, len);
    std::string_view t = raw;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = trimSpace(t);
    size_t next = lineEnd + 1;
    if (t.empty()) {
      pos = next;
      continue;
    }
    Rec& r = seg.recs.emplace_back();
    r.offset = base + pos;
    r.len = static_cast<uint32_t>(len);
    r.unterminated = nl == nullptr;
    pos = next;
    auto dec = json::decode<Block>(t);
    if (!dec) {
      r.kind = Rec::kDecode;
      r.err = dec.error();
      return;
    }
    Block& b = *dec;
    static const std::string kEmptyRoot = computeMerkleRoot({});
    std::string root = b.TxIds.empty()                                      ? kEmptyRoot
                       : b.TxIds.size() <= static_cast<size_t>(kMaxBlockTxs) ? computeMerkleRoot(b.TxIds)
                                                                             : "";
    std::string hash = computeBlockHash(b);
    if (havePrev) {
      if (auto st = ledger_detail::verifyBlockHeaderWith(b, &prev, genesis, root, hash); !st.ok()) {
        r.kind = Rec::kHeader;
        r.err = std::move(st);
        r.height = b.Height;
        return;
      }
      r.linked = true;
    }
    r.height = b.Height;
    ledger_detail::hashFromHex(b.Hash, r.hash);
    r.work = blockWork(&b);
    r.sum = ledger_detail::lineSum(raw);
    r.canonical = lineIsExact(raw, t, b);
    r.txKeys = ledger_detail::txKeysOf(b);
    prev.Height = b.Height;
    prev.Hash = b.Hash;
    havePrev = true;
    // The transfers of a block that may pass are checked from now on; the first of a
    // segment is linked only by the walk, its own rules are known here.
    bool checkTxs = !b.P2PTxs.empty() && (r.linked || !ledger_detail::failsOwnRules(b, root, hash));
    if (!r.linked) {
      r.root = std::move(root);
      r.hashHex = std::move(hash);
    }
    if (!r.linked || !b.P2PTxs.empty()) r.block = std::make_unique<Block>(std::move(b));
    if (checkTxs) {
      if (!seg.txs) {
        seg.txs = std::make_unique<TxBatch>(ctx.minFee, ctx.keys);
        if (ctx.checked) seg.txs->countCheckedInto(ctx.checked);
      }
      r.txPos = seg.txs->add(*r.block);
    }
  }
}

// Cuts [0, n) into about `parts` pieces that end after a line feed.
std::vector<Segment> cut(const char* buf, size_t n, size_t parts) {
  std::vector<Segment> segs;
  size_t at = 0;
  for (size_t i = 1; i <= parts && at < n; ++i) {
    size_t want = i == parts ? n : std::max(at + 1, n / parts * i);
    if (want < n) {
      const char* nl = static_cast<const char*>(std::memchr(buf + want - 1, '\n', n - (want - 1)));
      want = nl ? static_cast<size_t>(nl - buf) + 1 : n;
    }
    if (want <= at) continue;
    Segment s;
    s.begin = at;
    s.end = want;
    segs.push_back(std::move(s));
    at = want;
  }
  return segs;
}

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

// Line feeds of the file (plus a last line without one), read through pread so that the
// load's own reading is not disturbed. Only for the progress report: a read error leaves
// the total unknown (-1).
static int64_t countLines(int fd) {
  std::vector<char> buf(1 << 20);
  int64_t lines = 0;
  off_t at = 0;
  char last = '\n';
  for (;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    lines += std::count(buf.data(), buf.data() + n, '\n');
    last = buf[static_cast<size_t>(n) - 1];
    at += n;
  }
  return lines + (last != '\n' ? 1 : 0);
}

Status ChainStore::Impl::loadAndVerify() {
  std::lock_guard<std::mutex> wl(wmu);
  std::unique_lock<std::shared_mutex> lk(mu);
  index.clear();
  cumWork = 0;
  verified = false;
  fileEnd = 0;
  canonical = true;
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
  if (progress) progress->total.store(countLines(f.fd));

  DecodeContext ctx;
  ctx.genesis = &genesisHash;
  ctx.minFee = minFeeDravo;
  ctx.keys = std::make_shared<ledger_detail::KeyCache>();
  if (progress) ctx.checked = &progress->checked;  // blocks with transfers, as they finish
  const size_t parts = static_cast<size_t>(std::max(1, ledger_detail::verifyThreads())) * 4;
  long long lineNo = 0;
  Status stopErr;      // a length or read error after the last line read
  Status firstErr;     // the first line that fails (before its transfers are weighed)
  int64_t tornAt = -1;  // a last line cut short: dropped, the file cut there
  bool lastUnterminated = false;
  std::string lastLine;  // the head's line
  std::unique_ptr<Block> lastBlock;
  uint64_t expectOffset = 0;
  // The block the next one links to: its height and hash.
  bool havePrev = false;
  int64_t prevHeight = -1;
  uint8_t prevHash[32] = {};

  // A failure on a line: where the good lines before it end, for an offline repair.
  const auto damagedAt = [&](uint64_t offset, int64_t lastGood, bool notABlock = false) {
    if (!damage) return;
    damage->found = true;
    damage->notABlock = notABlock;
    damage->keepTo = offset;
    damage->lastGood = lastGood;
  };
  const auto failedAt = [](int64_t height, const Error& e) {
    return Error::wrap(strf("local verification failed at height %lld: ", static_cast<long long>(height)), e);
  };

  // A window of whole lines from off on, being decoded on the pool (and its transfers
  // checked there as its blocks are decoded).
  struct Window {
    uint64_t off = 0;
    size_t n = 0;
    bool eof = false;
    bool heavy = false;  // holds blocks with transfers
    Status readErr;  // met when this window is reached
    bool tooLong = false;  // readErr is a line longer than a line may be
    std::string buf;
    std::vector<Segment> segs;
    std::unique_ptr<TxBatch> decode;  // last: waits for the decoding before the rest goes
  };
  std::vector<std::string> spare;  // buffers of walked windows, taken again by later ones
  // Windows of blocks without transfers are read smaller: their blocks are light, and the
  // memory in flight is then small beside the index of a long chain.
  const size_t heavySize = ledger_detail::loadWindowBytes();
  const size_t lightSize = std::min(heavySize, kLightWindow);
  size_t windowSize = heavySize;
  const auto startWindow = [&](uint64_t off) -> std::unique_ptr<Window> {
    auto w = std::make_unique<Window>();
    w->off = off;
    if (!spare.empty()) {
      w->buf = std::move(spare.back());
      spare.pop_back();
      if (w->buf.capacity() > 2 * windowSize) std::string().swap(w->buf);  // grown for long lines or heavy blocks
    }
    w->buf.resize(windowSize);
    for (;;) {
      size_t got = 0;
      if (!fill(f.fd, w->buf, off, got)) {
        w->readErr = sysError("read", path, errno);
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
        w->readErr = tooLong();
        w->tooLong = true;
        return w;
      }
      w->n = static_cast<size_t>(last - w->buf.data()) + 1;
      break;
    }
    // Decode, hash and link within segments, on every core.
    w->segs = cut(w->buf.data(), w->n, std::min(parts, w->n / kMinSegment + 1));
    w->decode = std::make_unique<TxBatch>(minFeeDravo);
    // Ahead of the checks already queued (they are the pool's work while it decodes), the
    // first segment first.
    for (auto sg = w->segs.rbegin(); sg != w->segs.rend(); ++sg) {
      Segment* sp = &*sg;
      const char* data = w->buf.data();
      uint64_t base = off;
      w->decode->run([data, base, sp, &ctx] { decodeSegment(data, base, *sp, ctx); }, true);
    }
    return w;
  };

  // The windows after the one walked, in file order; none is read past a failure found.
  std::deque<std::unique_ptr<Window>> ahead;
  uint64_t readAt = 0;
  bool readDone = false;
  const auto readAhead = [&] {
    while (!readDone && ahead.size() < kWindowsAhead) {
      auto w = startWindow(readAt);
      if (!w) {
        readDone = true;
        break;
      }
      if (!w->readErr.ok() || w->eof) readDone = true;
      else readAt = w->off + w->n;
      ahead.push_back(std::move(w));
    }
  };
  uint64_t heavyFreed = 0;  // bytes of heavy windows freed since the last trim

  readAhead();
  while (!ahead.empty()) {
    std::unique_ptr<Window> cur = std::move(ahead.front());
    ahead.pop_front();
    if (!cur->readErr.ok()) {
      stopErr = cur->readErr;
      if (cur->tooLong) damagedAt(cur->off, havePrev ? prevHeight : -1, true);
      break;
    }
    cur->decode->wait();

    // In order: numbering, the links between segments, the first failure; the blocks
    // with transfers before it are weighed once their checks are in.
    std::vector<Rec*> accepted;
    size_t withTxs = 0;
    bool stop = false;
    for (auto& sg : cur->segs) {
      for (auto& r : sg.recs) {
        if (r.kind == Rec::kTooLong) {
          stopErr = tooLong();
          damagedAt(r.offset, havePrev ? prevHeight : -1, true);
          stop = true;
          break;
        }
        ++lineNo;
        if (r.kind == Rec::kDecode) {
          if (r.unterminated) {
            tornAt = static_cast<int64_t>(r.offset);
          } else {
            firstErr = Error::wrap(strf("corrupt chain.jsonl at line %lld: ", lineNo), r.err.error());
            damagedAt(r.offset, havePrev ? prevHeight : -1, true);
          }
          stop = true;
          break;
        }
        if (r.kind == Rec::kHeader) {
          firstErr = failedAt(r.height, r.err.error());
          damagedAt(r.offset, havePrev ? prevHeight : -1);
          stop = true;
          break;
        }
        if (!r.linked) {
          Block stub;
          if (havePrev) stub = ledger_detail::linkStub(prevHeight, ledger_detail::hashToHex(prevHash));
          if (auto st = ledger_detail::verifyBlockHeaderWith(*r.block, havePrev ? &stub : nullptr, genesisHash, r.root,
                                                             r.hashHex);
              !st.ok()) {
            firstErr = failedAt(r.block->Height, st.error());
            damagedAt(r.offset, havePrev ? prevHeight : -1);
            stop = true;
            break;
          }
        }
        havePrev = true;
        prevHeight = r.height;
        std::memcpy(prevHash, r.hash, 32);
        if (r.txPos != SIZE_MAX) ++withTxs;
        accepted.push_back(&r);
      }
      if (stop) break;
    }
    // Nothing past a failure is read; what is ahead already is dropped (once its jobs end).
    windowSize = withTxs > 0 ? heavySize : lightSize;
    if (stop) {
      readDone = true;
      ahead.clear();
    } else {
      readAhead();
    }

    // The transfer checks of the accepted blocks (the first ones of the window), segment
    // by segment, in order.
    cur->heavy = withTxs > 0;
    size_t left = accepted.size();
    for (auto& sg : cur->segs) {
      if (left == 0) break;
      size_t k = std::min(left, sg.recs.size());
      left -= k;
      if (!sg.txs) continue;
      std::vector<TxCheck>& checks = sg.txs->wait();
      for (size_t i = 0; i < k; ++i) {
        Rec& r = sg.recs[i];
        if (r.txPos == SIZE_MAX) continue;
        if (auto st = ledger_detail::applyTxCheck(*r.block, checks[r.txPos]); !st.ok()) {
          damagedAt(r.offset, r.height - 1);
          return failedAt(r.height, st.error());
        }
      }
    }
    if (!firstErr.ok()) return firstErr;
    if (progress) progress->checked.fetch_add(static_cast<int64_t>(accepted.size() - withTxs));

    for (Rec* r : accepted) {
      IndexEntry e{};
      std::memcpy(e.hash, r->hash, 32);
      e.offset = r->offset;
      e.len = r->len;
      e.sum = r->sum;
      e.work = r->work;
      e.canonical = r->canonical ? 1 : 0;
      if (!r->canonical || r->offset != expectOffset) canonical = false;
      expectOffset = r->offset + r->len + 1;
      fileIds(e.hash, r->txKeys);
      index.push_back(e);
      cumWork += r->work;
    }
    if (!accepted.empty()) {
      Rec* r = accepted.back();
      lastLine.assign(cur->buf.data() + (r->offset - cur->off), r->len);
      lastUnterminated = r->unterminated;
      lastBlock = r->block && !r->block->P2PTxs.empty() ? std::move(r->block) : nullptr;
    }
    // The window's buffer serves a later window; its blocks go now.
    if (cur->heavy) heavyFreed += cur->n;
    std::string buf = std::move(cur->buf);
    cur.reset();
    if (!readDone) spare.push_back(std::move(buf));
    if (heavyFreed >= kTrimEvery) {
      ::malloc_trim(0);
      heavyFreed = 0;
    }
  }
  if (heavyFreed > 0) ::malloc_trim(0);  // what the last windows held, once
  if (!stopErr.ok()) return stopErr;

  // Repair the end of the file so that the next append starts a line of its own.
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
  fileEnd = static_cast<uint64_t>(st.st_size);
  if (tornAt >= 0 || (!index.empty() && lastUnterminated)) {
    Fd wf;
    wf.fd = fileCalls().open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (wf.fd < 0) return sysError("open", path, errno);
    if (tornAt >= 0) {
      if (auto e = cutAt(wf.fd, path, static_cast<uint64_t>(tornAt)); !e.ok()) return e;
      fileEnd = static_cast<uint64_t>(tornAt);
    } else {
      if (auto e = writeAt(wf.fd, path, "\n", -1); !e.ok()) return e;
      fileEnd += 1;
    }
  }
  if (fileEnd != expectOffset) canonical = false;  // blank lines at the end
  if (auto e = openReader(); !e.ok()) return e;

  if (!index.empty()) {
    if (!lastBlock) {
      std::string_view t = lastLine;
      if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
      auto dec = json::decode<Block>(trimSpace(t));
      if (!dec) return dec.error();
      lastBlock = std::make_unique<Block>(std::move(*dec));
      ledger_detail::fillTxIds(*lastBlock);
    }
    head = std::shared_ptr<const Block>(std::move(lastBlock));
    recent.clear();
    recentBytes = 0;
    recentFrom = heightNow();
    cacheLine(std::make_shared<const std::string>(std::move(lastLine)));
    verified = true;
  }
  return {};
}

}  // namespace kiv
