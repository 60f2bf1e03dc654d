// Offline cuts of the chain file: back to a height, reading only what goes, and back to the
// last block that passes every check, for a file the node refuses to load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/chain_store_impl.hpp"

namespace kiv {

using ledger_detail::Fd;
using ledger_detail::sysError;

namespace {

constexpr size_t kFirstRead = 64 * 1024;

// The store's file state for an offline tool: the directory locked, an adoption's journal
// finished or dropped.
Status openForCut(ChainStore::Impl& m, std::string_view dirIn) {
  m.dir = std::string(trimSpace(dirIn));
  m.path = (std::filesystem::path(m.dir) / "chain.jsonl").lexically_normal().string();
  auto lock = ledger_detail::DataDirLock::acquire(m.dir);
  if (!lock) return lock.error();
  m.lock = std::move(lock.value());
  std::lock_guard<std::mutex> wl(m.wmu);
  return m.recoverJournal();
}

// Cuts path to len bytes and makes the new length durable; *size: its length before.
Status cutFile(const std::string& path, uint64_t len, uint64_t* size) {
  Fd f;
  f.fd = fileCalls().open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
  if (f.fd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return sysError("stat", path, errno);
  *size = static_cast<uint64_t>(st.st_size);
  if (auto e = cutAt(f.fd, path, len); !e.ok()) return e;
  return syncData(f.fd, path);
}

// The file read backwards, line by line; lines come without their line feed.
class BackwardLines {
 public:
  BackwardLines(int fd, uint64_t size) : fd_(fd), bufOff_(size), end_(size) {}

  // The next line towards the start: false at the start of the file or on a read error.
  // *start: its offset; *terminated: whether a line feed follows it.
  bool next(std::string_view* line, uint64_t* start, bool* terminated, Status* err) {
    if (done_) return false;
    for (;;) {
      // buf_ holds [bufOff_, bufOff_ + buf_.size()); the line ends at end_.
      if (end_ < bufOff_) {
        if (!more(err)) return false;
        continue;
      }
      size_t rel = static_cast<size_t>(end_ - bufOff_);
      const char* nl = rel ? static_cast<const char*>(memrchr(buf_.data(), '\n', rel)) : nullptr;
      if (!nl && bufOff_ > 0) {
        if (!more(err)) return false;
        continue;
      }
      uint64_t s = nl ? bufOff_ + static_cast<uint64_t>(nl - buf_.data()) + 1 : 0;
      *line = std::string_view(buf_.data() + (s - bufOff_), static_cast<size_t>(end_ - s));
      *start = s;
      *terminated = !first_ || terminatedAtEnd_;
      first_ = false;
      if (s == 0) done_ = true;
      else end_ = s - 1;  // the line feed before this line ends the next one
      return true;
    }
  }

  // Looks at the file's last byte once, before the first line.
  Status begin() {
    if (end_ == 0) {
      done_ = true;
      return {};
    }
    char c;
    if (!ledger_detail::readAt(fd_, &c, 1, static_cast<off_t>(end_ - 1))) return Error("read chain.jsonl: short file");
    terminatedAtEnd_ = c == '\n';
    if (terminatedAtEnd_) --end_;
    return {};
  }

 private:
  // Reads as much again as is held (at least kFirstRead) before what is held.
  bool more(Status* err) {
    uint64_t want = std::max<uint64_t>(kFirstRead, buf_.size());
    uint64_t from = bufOff_ > want ? bufOff_ - want : 0;
    std::string chunk(static_cast<size_t>(bufOff_ - from), '\0');
    if (!ledger_detail::readAt(fd_, chunk.data(), chunk.size(), static_cast<off_t>(from))) {
      *err = sysError("read", "chain.jsonl", errno);
      return false;
    }
    buf_.insert(0, chunk);
    bufOff_ = from;
    return true;
  }

  int fd_;
  std::string buf_;
  uint64_t bufOff_;
  uint64_t end_;
  bool first_ = true;
  bool terminatedAtEnd_ = false;
  bool done_ = false;
};

// Finds where the line of block `to` ends from the end of the file on, checking that the
// lines on the way are blocks that follow each other. Nothing when they are not.
std::optional<ChainCut> findCutQuickly(const std::string& path, int64_t to, Status* err) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    *err = sysError("open", path, errno);
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) {
    *err = sysError("stat", path, errno);
    return std::nullopt;
  }
  BackwardLines lines(f.fd, static_cast<uint64_t>(st.st_size));
  if (auto e = lines.begin(); !e.ok()) {
    *err = e;
    return std::nullopt;
  }
  ChainCut cut;
  std::string link;     // the hash the block below the last one looked at must have
  int64_t expect = -1;  // and its height
  std::string_view line;
  uint64_t start = 0;
  bool terminated = false;
  bool top = true;
  while (lines.next(&line, &start, &terminated, err)) {
    std::string_view t = line;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = trimSpace(t);
    if (t.empty()) continue;
    auto b = json::decode<Block>(t);
    if (!b) {
      // The remains of an append cut short go with the tail (the node drops them too).
      if (top && !terminated) continue;
      return std::nullopt;
    }
    if (top) {
      cut.from = b->Height;
      if (to >= b->Height) {
        *err = errorf("cannot cut the chain to height %lld: it holds blocks 0..%lld", static_cast<long long>(to),
                      static_cast<long long>(b->Height));
        return std::nullopt;
      }
      top = false;
    } else if (b->Height != expect || b->Hash != link) {
      return std::nullopt;
    }
    if (b->Height == to + 1) cut.firstCut = b->Hash;
    if (b->Height == to) {
      // The new head passes its own rules; what is below it is the node's to check.
      if (ledger_detail::failsOwnRules(*b, computeMerkleRoot(b->TxIds), computeBlockHash(*b))) return std::nullopt;
      cut.to = to;
      cut.headHash = b->Hash;
      cut.keptBytes = start + line.size() + 1;
      cut.removedBytes = static_cast<uint64_t>(st.st_size) - cut.keptBytes;
      return cut;
    }
    link = b->PrevHash;
    expect = b->Height - 1;
  }
  return std::nullopt;
}

// The hash of the file's last block, read from its end.
std::optional<std::string> lastBlockHash(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0) return std::nullopt;
  BackwardLines lines(f.fd, static_cast<uint64_t>(st.st_size));
  if (!lines.begin().ok()) return std::nullopt;
  std::string_view line;
  uint64_t start;
  bool terminated;
  Status err;
  while (lines.next(&line, &start, &terminated, &err)) {
    std::string_view t = line;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = trimSpace(t);
    if (t.empty()) continue;
    auto b = json::decode<Block>(t);
    if (!b) return std::nullopt;
    return b->Hash;
  }
  return std::nullopt;
}

// Lists the cut's first block among the invalidated blocks of dir (the caller holds the
// directory's lock).
void recordFirstCut(const std::string& dir, ChainCut& cut) {
  if (cut.firstCut.empty()) return;
  auto listed = readInvalidated(dir);
  if (!listed) {
    cut.recordErr = listed.error();
    return;
  }
  std::vector<InvalidatedBlock> list = std::move(listed).value();
  for (const auto& b : list)
    if (b.hash == cut.firstCut) return;
  list.push_back(InvalidatedBlock{cut.to + 1, cut.firstCut});
  cut.recordErr = writeInvalidated(dir, list);
  cut.recorded = cut.recordErr.ok();
}

}  // namespace

Result<ChainCut> cutChain(std::string_view dir, int64_t to, std::string_view genesisHash, int64_t finalityDepth,
                          double minFeeDravo, bool recordCut) {
  ChainCut cut;
  {
    ChainStore::Impl m;
    if (auto e = openForCut(m, dir); !e.ok()) return e.error();
    struct stat st;
    if (::stat(m.path.c_str(), &st) != 0 || st.st_size == 0) return Error("the chain is empty: nothing to cut");
    Status err;
    auto quick = findCutQuickly(m.path, to, &err);
    if (!err.ok()) return err.error();
    if (quick) {
      uint64_t size = 0;
      if (auto e = cutFile(m.path, quick->keptBytes, &size); !e.ok()) return e.error();
      quick->removedBytes = size - quick->keptBytes;
      if (recordCut) recordFirstCut(m.dir, *quick);
      return *quick;
    }
  }
  // Lines that do not follow each other: the node's own load says what is wrong, or cuts
  // a file it can load.
  auto s = openChainStore(dir, genesisHash, finalityDepth, minFeeDravo);
  if (!s) return s.error();
  ChainStore& store = *s.value();
  cut.from = store.height();
  if (auto above = store.getBlockHashes(to + 1, 1); !above.empty()) cut.firstCut = above[0];
  struct stat before;
  if (::stat(store.path().c_str(), &before) != 0) return sysError("stat", store.path(), errno);
  if (auto e = store.truncateTo(to); !e.ok()) return e.error();
  struct stat after;
  if (::stat(store.path().c_str(), &after) != 0) return sysError("stat", store.path(), errno);
  cut.to = store.height();
  cut.headHash = store.headHash();
  cut.keptBytes = static_cast<uint64_t>(after.st_size);
  cut.removedBytes = static_cast<uint64_t>(before.st_size - after.st_size);
  if (recordCut) recordFirstCut(std::string(trimSpace(dir)), cut);  // the store still holds the lock
  return cut;
}

Result<ChainCut> cutChainToLastGood(std::string_view dir, int64_t to, std::string_view genesisHash,
                                    int64_t finalityDepth, double minFeeDravo) {
  ChainCut cut;
  {
    ChainStore::Impl m;
    if (auto e = openForCut(m, dir); !e.ok()) return e.error();
    m.genesisHash = std::string(genesisHash);
    m.finalityDepth = finalityDepth;
    m.minFeeDravo = minFeeDravo;
    ChainStore::Impl::Damage damage;
    m.damage = &damage;
    Status loaded = m.loadAndVerify();
    if (loaded.ok()) {
      if (to < 0) {
        cut.from = cut.to = m.heightNow();
        if (cut.to >= 0) cut.headHash = m.hashAt(cut.to);
        cut.keptBytes = m.fileEnd;
        return cut;
      }
    } else {
      if (!damage.found) return loaded.error();
      // A first line that is no block at all is the remains of the first append; a first
      // block that fails its checks (another network's genesis) is kept for the operator.
      if (damage.lastGood < 0 && !damage.notABlock)
        return Error::wrap("its first block fails, nothing would be kept: ", loaded.error());
      if (to > damage.lastGood)
        return errorf("cannot cut the chain to height %lld: its last good block is #%lld (%s)",
                      static_cast<long long>(to), static_cast<long long>(damage.lastGood),
                      loaded.error().message().c_str());
      uint64_t size = 0;
      if (auto e = cutFile(m.path, damage.keepTo, &size); !e.ok()) return e.error();
      cut.damage = loaded;
      cut.to = damage.lastGood;
      if (damage.lastGood >= 0)
        if (auto last = lastBlockHash(m.path); last) cut.headHash = *last;
      cut.keptBytes = damage.keepTo;
      cut.removedBytes = size - damage.keepTo;
      if (to < 0 || to == damage.lastGood) return cut;
    }
  }
  auto further = cutChain(dir, to, genesisHash, finalityDepth, minFeeDravo);
  if (!further) return further.error();
  further->damage = cut.damage;
  if (!cut.damage.ok()) {
    further->from = -1;
    further->removedBytes += cut.removedBytes;
  }
  return further;
}

}  // namespace kiv
