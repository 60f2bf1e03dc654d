// The chain store's state, shared by its loading and its operations.
//
// Blocks live in chain.jsonl; memory holds an index entry per block, the head block, and
// the encoded lines of the most recent blocks. Writers (appends, adoptions) take `wmu`
// one at a time and do their checks and file work under it alone; they publish what
// they did under `mu`, held exclusively only for that, so readers wait for no check and
// no disk. Only writers change the state, so a writer reads it without `mu`.
#pragma once

#include <unistd.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ledger/block_index.hpp"
#include "ledger/id_index.hpp"
#include "ledger/chain_journal.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"
#include "ledger/store_files.hpp"

namespace kiv {

struct ChainStore::Impl {
  using Line = std::shared_ptr<const std::string>;

  mutable std::shared_mutex mu;  // readers; writers publish under it
  std::mutex wmu;                // one writer at a time

  std::string dir;
  std::string path;
  std::string genesisHash;
  int64_t finalityDepth = 6;
  double minFeeDravo = 0;
  std::shared_ptr<ledger_detail::DataDirLock> lock;  // held for the life of the store
  // Blocks the operator abandoned; fixed when the store opens.
  std::vector<InvalidatedBlock> invalidatedList;
  std::unordered_set<std::string> invalidated;
  // The refusal of b when it is one of those.
  Status refuseInvalidated(const Block& b) const;
  // Parsed keys of the senders of blocks taken in after loading: a syncing node meets
  // the same senders page after page.
  std::shared_ptr<ledger_detail::KeyCache> keys = std::make_shared<ledger_detail::KeyCache>(1024);
  // Where the transfers of loaded and taken-in blocks are checked.
  std::shared_ptr<VerifyPool> pool;

  // A descriptor of the chain file for reading blocks back, kept open so that readers
  // need no open of their own; a new one after the file was replaced by a rename.
  struct ReadFile {
    int fd = -1;
    ~ReadFile();
  };

  // ---- published state (changed under mu held exclusively) ----
  std::shared_ptr<const ReadFile> reader;
  ledger_detail::ChunkedList<ledger_detail::IndexEntry> index;
  // Block hashes and transfer ids to heights. Entries of blocks cut off by an adoption stay
  // (readers check what they point to): they are few, since a branch needs more work.
  ledger_detail::IdIndex blockIds, txIds;
  std::shared_ptr<const Block> head;
  double cumWork = 0;
  bool verified = false;
  // Lines of the blocks from recentFrom to the head, fewest kept within the cache's
  // bounds; lines from pinnedFrom on are kept whatever the bounds, while the file does
  // not hold them yet (an adoption being written).
  std::deque<Line> recent;
  int64_t recentFrom = 0;
  size_t recentBytes = 0;
  int64_t pinnedFrom = INT64_MAX;
  // Counts the changes of lines already in the file (adoptions): a reader whose line
  // does not match its entry and sees this moved reads again instead of failing.
  uint64_t rewrites = 0;

  // ---- writer state (under wmu) ----
  uint64_t fileEnd = 0;     // where the next line goes
  std::optional<ledger_detail::Journal> pending;  // an adoption whose tail is not written yet
  bool stopped = false;     // a test stopped the store as a crash would
  bool dirSynced = false;   // the chain file's directory entry is durable
  bool journalLeft = false;  // an abandoned journal whose removal is not durable yet
  ChainChange* change = nullptr;  // what the write under way stored, when its caller asks

  std::string journalPath() const { return path + ".tmp"; }

  int64_t heightNow() const { return static_cast<int64_t>(index.size()) - 1; }
  // Files the next block's hash and transfer keys under the height it takes (before its
  // entry is pushed).
  void fileIds(const uint8_t hash[32], const std::vector<uint64_t>& txKeys) {
    const int64_t h = static_cast<int64_t>(index.size());
    blockIds.add(ledger_detail::idKey(hash), h);
    txIds.addAll(txKeys, h);
  }
  bool holds(const Block& b) const;
  std::string hashAt(int64_t h) const { return ledger_detail::hashToHex(index[static_cast<size_t>(h)].hash); }

  LoadProgress* progress = nullptr;  // during loadAndVerify only
  // Where a load that fails on a line found the first damage (set when asked for, by the
  // offline repair): the good lines end at keepTo, their last block is lastGood.
  struct Damage {
    bool found = false;
    bool notABlock = false;  // the failing line is no block at all (torn, or never one)
    uint64_t keepTo = 0;
    int64_t lastGood = -1;
  };
  Damage* damage = nullptr;
  Status loadAndVerify();
  // Opens the chain file for reading (under mu held exclusively).
  Status openReader();
  Status recoverJournal();

  // Keeps the line of the new head (under mu).
  void cacheLine(Line line);
  void trimCache();
  // The cached line of height h, or null.
  Line cachedLine(int64_t h) const;

  // A block's results prepared before the writer lock was taken: its transfer check,
  // and for a block that passed it, its Merkle root, hash and encoded line (ids filled).
  struct Ahead {
    ledger_detail::TxCheck* check = nullptr;
    std::string root, hash, line;
  };
  // A block checked and written, waiting to be published.
  struct Staged {
    ledger_detail::IndexEntry entry;
    Line line;
    std::shared_ptr<const Block> block;
  };
  // Checks b against prev and returns its line; ids are filled in on b.
  Result<std::string> checkAndEncode(Block& b, const Block* prev, ledger_detail::TxCheck* pre, Ahead* ahead);
  // Appends blocks[from..] in order (checks against the head), syncs once, publishes
  // what was written. Returns the first failure; the blocks before it stay.
  Status appendRun(std::vector<Block>& blocks, size_t from, const std::vector<ledger_detail::TxCheck*>& pre,
                   std::vector<Ahead>* ahead);
  void publishAppends(std::vector<Staged>& staged);
  // Puts the blocks of an adopted branch after the index kept below it and makes the last
  // one the head (under mu held exclusively); wNew and wOld: the work of the new and the
  // replaced blocks.
  void publishBranch(std::vector<Staged>& staged, double wNew, double wOld);
  // Replaces the blocks from height d by the given ones (checked, heavier). The lines below
  // d stay as they are, byte for byte, also those in another valid encoding than the node's
  // own (their entries say so; readers decode every line they serve).
  Status replaceTail(int64_t d, std::vector<Block>& branch, size_t from, std::vector<std::string>& lines,
                     double wNew, double wOld);
  // Removes the journal of an adoption given up before it touched the chain file.
  void abandonJournal();
  // Writes the tail of an adoption that could not be written at once.
  Status finishPending();
  Status writable();
  // ChainStore::truncateTo under the writer lock: the blocks cut off go to change.
  Status cutLocked(int64_t height);

  // Appends branch[from..] one by one: the transfers of all of them are checked up front
  // on the pool (unless checked ahead), and each append then takes its block's result.
  ChainStore::AdoptResult appendFrom(std::vector<Block>& branch, size_t from,
                                     const std::vector<ledger_detail::TxCheck*>& pre, std::vector<Ahead>* ahead);
  // True when adoptLocked would append the branch to the head; from: its first block the
  // chain does not hold.
  bool extendsHead(const std::vector<Block>& branch, size_t& from) const;
  // A prepared page of a sync: its blocks and what was checked ahead of them.
  struct Page {
    std::vector<Block>* blocks = nullptr;  // null for a page with nothing prepared
    std::vector<ledger_detail::TxCheck*> pre;
    std::vector<Ahead>* ahead = nullptr;
  };
  std::vector<ChainStore::AdoptResult> adoptPagesLocked(std::vector<Page>& pages);

  size_t checkBranch(std::vector<Block>& branch, size_t from, const Block* first,
                     const std::vector<ledger_detail::TxCheck*>& pre, Status& err);
  ChainStore::AdoptResult adoptLocked(std::vector<Block>& branch, const std::vector<ledger_detail::TxCheck*>& pre,
                                      std::vector<Ahead>* ahead = nullptr);

  // The heights [first, end) of a page: limits outside 1..maxLimit give 100 blocks.
  std::pair<size_t, size_t> pageRange(int64_t from, int64_t limit, int64_t maxLimit = 200) const;
  Result<std::vector<Block>> readRange(size_t b, size_t e) const;
  // The lines of [b, e) as they are sent (see ChainStore::getBlockLines); stops before the
  // first that cannot be read back, or after the one whose text takes the total past maxBytes.
  std::vector<ChainStore::StoredLine> readLines(size_t b, size_t e, size_t maxBytes) const;
};

namespace ledger_detail {
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};
// True for the error of a step at which a test stopped the store.
bool stoppedBy(const Status& st);
// The index entry of a block written at offset as lineWithLF.
IndexEntry entryFor(const Block& b, uint64_t offset, const std::string& lineWithLF);
// The in-memory form of a stored block read back: ids of its transfers filled in.
void fillTxIds(Block& b);
// A block that stands for a stored block as the predecessor in the block rules.
Block linkStub(int64_t height, std::string hash);
}  // namespace ledger_detail

}  // namespace kiv
