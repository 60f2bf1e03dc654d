// The ledger: consensus rules for blocks, transfers and addresses (pure computation), and
// the verified local chain with its file. Depends on nothing else of the system.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ledger/records.hpp"
#include "ledger/verify_pool.hpp"

namespace kiv {

inline constexpr int kMaxBlockTxs = 500;
inline constexpr size_t kMLDSA65PublicKeyLen = 1952;
inline constexpr size_t kMLDSA65SignatureLen = 3309;
// The largest block text this node builds: what one peer frame (2 MiB of JSON) carries, less
// room for the frame's own keys, so that every peer can be sent it. The rules allow larger
// blocks (500 transfers of about 7.4 KB each), which no frame could carry.
inline constexpr size_t kMaxBuiltBlockBytes = 2097152 - 16384;
// The longest page of block hashes or stored lines the chain store lists at once.
inline constexpr int64_t kMaxListPage = 10000;

// ---- hashing and block rules ----
std::string sha3HexStr(std::string_view text);
void sha3_256(const void* data, size_t len, uint8_t out[32]);
std::string computeMerkleRoot(const std::vector<std::string>& txIds);
// "kivchain-v1|%d|%s|%s|%s|"
std::string headerPrefix(int64_t height, std::string_view prevHash, std::string_view merkleRoot,
                         std::string_view miner);
std::string computeBlockHash(const Block& b);
std::string difficultyBitsToTargetHex(double bits);
double blockWork(const Block* b);
// True for a block above genesis whose own 64-digit TargetHex is more than twice the
// target of its DifficultyBits: its hash then proves far less work than blockWork
// credits it with. A 64-character target that is not hexadecimal proves nothing and
// counts too. The block check accepts such blocks; the network refuses them from peers.
bool claimsUnprovenWork(const Block& b);
// True when the block proves itself without its predecessor: its hash and Merkle root are
// the ones its fields give, its hash meets its own target, and that target is not far
// easier than its difficulty. A claim that fails this costs nothing to make.
bool blockProvesItself(const Block& b);
// Checks one block against its predecessor (nullptr for a genesis block). Fills in the
// empty ids of the carried transfers that passed before any failure. The transfers of a
// block are checked on the pool when one is given (in order on the calling thread when
// not), with the first failure in order reported.
Status verifyBlockFull(Block& b, const Block* prev, std::string_view expectedGenesis, double minFeeDravo,
                       VerifyPool* pool = nullptr);
// The same for a block that may be absent: nullptr gives "nil block".
Status verifyBlockFull(Block* b, const Block* prev, std::string_view expectedGenesis, double minFeeDravo,
                       VerifyPool* pool = nullptr);
// The block rules without the carried transfers (steps 1 to 7).
Status verifyBlockHeader(const Block& b, const Block* prev, std::string_view expectedGenesis);

// ---- addresses, ML-DSA-65 and transfers ----
std::string encodeBase58(const std::vector<uint8_t>& bytes);
std::string DeriveRawAddressFromMLDSA65(const std::vector<uint8_t>& pub);
std::string stripKivPrefix(std::string_view s);
bool matchesBareAddress(std::string_view s);
// On a match, body receives the captured address body.
bool matchesPrefixedAddress(std::string_view s, std::string* body = nullptr);
// True when the address (bare or behind a "kiv" prefix in any case, white space around
// allowed) is 51 characters that decode to the version byte, a key digest and the CRC-32
// of those two: an address this system derives. A mistyped character fails it.
bool addressChecksumOK(std::string_view address);

class MLDSA65PublicKey;  // opaque parsed key
struct ParsedKey {
  std::shared_ptr<const MLDSA65PublicKey> key;
  std::vector<uint8_t> raw;  // the 1952 key bytes
};
Result<ParsedKey> ParseMLDSA65PublicKey(std::string_view keyText);
bool VerifyMLDSA65(const ParsedKey& key, std::string_view message, std::string_view signatureText);
// ML-DSA-65 signature checks made by this process so far, passed or failed.
int64_t signaturesVerified();

std::string ComputeID(const P2PTx& tx);
// The text a sender signs: "dravo-pq-transfer:" + A + ":" + R + ":symbol:amount:timestamp:nonce"
// with A and R the bare sender and recipient addresses (the first form the check accepts).
std::string TransferMessage(const P2PTx& tx);
// Fills in an empty TxID on success.
Status VerifyLocal(P2PTx& tx, double minFeeDravo);
// The same for a transfer that may be absent: nullptr gives "nil transaction".
Status VerifyLocal(P2PTx* tx, double minFeeDravo);

// The transfers, in their order, that a block built now takes from txs: at most limit of
// them, skipping any that would take the block's text past kMaxBuiltBlockBytes.
std::vector<P2PTx> transfersForBlock(std::vector<P2PTx> txs, size_t limit);

// ---- chain store ----
std::string defaultChainDir();

// How far a chain load has got, for a progress report read from another thread while
// openChainStore runs. checked only grows; total is -1 until the first blocks are walked,
// then estimated from the bytes read so far, and exact once the load has ended.
struct LoadProgress {
  std::atomic<int64_t> total{-1};   // blocks of chain.jsonl
  std::atomic<int64_t> checked{0};  // blocks whose transfers have been checked
};

// A block this node's operator abandoned (kiv-chain truncate records the first block it cuts
// off): the chain store refuses it, and so every block built on it, until the operator lifts
// it. Kept in the data directory, one line "HEIGHT HASH" each.
struct InvalidatedBlock {
  int64_t height = -1;
  std::string hash;
};
inline constexpr const char* kInvalidatedFile = "invalidated.txt";
// The blocks of a data directory (none when the file is absent); a damaged file is an error.
Result<std::vector<InvalidatedBlock>> readInvalidated(const std::string& dir);
// Replaces the list (through a synced temporary file); an empty list removes the file.
Status writeInvalidated(const std::string& dir, const std::vector<InvalidatedBlock>& blocks);

// What one write of the store changed: the blocks it connected, in height order, each with
// the line it stored (no line feed), and the hashes of the blocks it replaced, in height
// order. Blocks already held are not in it.
struct ChainChange {
  struct Stored {
    std::shared_ptr<const Block> block;
    std::shared_ptr<const std::string> line;
  };
  std::vector<Stored> connected;
  std::vector<std::string> disconnected;
};
// Told what a write connected, under the store's writer lock once readers see it: writes
// follow one another, so the calls come in the chain's own order. It must not write.
using ChangeFn = std::function<void(const ChainChange&)>;

class ChainStore {
 public:
  ~ChainStore();
  // The writers below tell onChange (when given) of what they stored, even when they
  // stopped at a refused block after storing the ones before it.
  Status appendVerified(Block b, const ChangeFn& onChange = {});
  struct AdoptResult {
    bool changed = false;
    Status err;
  };
  AdoptResult TryAdoptBranch(std::vector<Block> branch, const ChangeFn& onChange = {});

  // A branch whose transfers are being checked on the verification pool ahead of its
  // adoption. The checks need no chain state, so a syncing node checks one page while it
  // reads the next and adopts the page before it. Only blocks past the ones the chain
  // holds that pass their own rules (count, Merkle root, hash, proof of work) and link to
  // the block before them are checked ahead; adoption checks whatever else it needs.
  class PreparedBranch {
   public:
    PreparedBranch();
    ~PreparedBranch();  // waits for the checks still running
    PreparedBranch(PreparedBranch&&) noexcept;
    PreparedBranch& operator=(PreparedBranch&&) noexcept;
    struct State;

   private:
    friend class ChainStore;
    std::unique_ptr<State> st_;
  };
  PreparedBranch prepareBranch(std::vector<Block> branch) const;
  // The same result as TryAdoptBranch of the prepared blocks; waits for their checks
  // before it takes the store's lock.
  AdoptResult TryAdoptBranch(PreparedBranch branch, const ChangeFn& onChange = {});
  // Consecutive pages of a sync, adopted in order as TryAdoptBranch would take each after
  // the one before it (the same checks, results and refusals), under one lock; the blocks
  // of pages that extend the chain one after another are written and synced together.
  // Stops after the first page refused: one result per page tried, the last the refused
  // one's. The pages tried are consumed; those after it are left as they were.
  std::vector<AdoptResult> TryAdoptBranches(std::vector<PreparedBranch>& pages, const ChangeFn& onChange = {});
  int64_t height() const;
  std::optional<Block> headCopy() const;
  std::string headHash() const;
  double totalWork() const;
  bool isVerified() const;
  // Blocks older than the most recent ones are read back from the chain file and checked
  // against what was stored; a page stops before a block that cannot be read back (a
  // file changed behind the node's back): readBlocks tells why.
  std::vector<Block> getBlocks(int64_t from, int64_t limit) const;
  Result<std::vector<Block>> readBlocks(int64_t from, int64_t limit) const;
  // The blocks getBlocks would return as the compact JSON it encodes them to, without
  // decoding them: the line stored when it is exactly that (it was written by this node or
  // checked so at load), else the block read back and encoded again. Read until the texts
  // add up to more than maxBytes (the last one given may be the one that passes it); stops
  // before a block that cannot be read back.
  struct StoredLine {
    std::string hash;
    std::shared_ptr<const std::string> text;
  };
  std::vector<StoredLine> getBlockLines(int64_t from, int64_t limit, size_t maxBytes = SIZE_MAX) const;
  // The hashes of the blocks getBlocks would return, without copying the blocks. Both
  // list up to kMaxListPage blocks at once.
  std::vector<std::string> getBlockHashes(int64_t from, int64_t limit) const;
  // The height of the block with this hash (64 hexadecimal digits) on the chain; nullopt
  // when the chain does not hold it.
  std::optional<int64_t> heightOf(std::string_view blockHash) const;
  // The lowest block of the chain that lists or carries the transfer with this id, read
  // back from the file; nullopt when no block does (or it cannot be read back).
  std::optional<Block> blockWithTx(std::string_view txId) const;
  const std::string& path() const;
  int64_t finalityDepth() const;
  // Cuts the chain back to the blocks 0..height, below the finality checkpoint as well: the
  // operator's way onto another branch, and the miner's when it follows its hub onto one.
  // The file is cut in place after the kept lines and synced; on an error before the cut
  // the chain and its file stay as they were. onChange is told the blocks cut off (and
  // none connected).
  Status truncateTo(int64_t height, const ChangeFn& onChange = {});
  // The blocks refused as invalidated: the data directory's list as it stood when the store
  // opened.
  const std::vector<InvalidatedBlock>& invalidated() const;

  struct Impl;

 private:
  friend Result<std::unique_ptr<ChainStore>> openChainStore(std::string_view dir, std::string_view genesisHash,
                                                            int64_t finalityDepth, double minFeeDravo,
                                                            LoadProgress* progress, std::shared_ptr<VerifyPool> pool);
  ChainStore();
  std::unique_ptr<Impl> impl_;
};

// progress, when given, is kept up to date during the load. pool: where the transfers are
// checked, at the load and after it; none: a pool of the store's own, one thread per CPU.
Result<std::unique_ptr<ChainStore>> openChainStore(std::string_view dir, std::string_view genesisHash,
                                                   int64_t finalityDepth, double minFeeDravo,
                                                   LoadProgress* progress = nullptr,
                                                   std::shared_ptr<VerifyPool> pool = nullptr);

// ---- offline cuts of a chain file (kiv-chain truncate) ----
// Both take the data directory's lock, finish or drop an adoption's journal first, and cut
// chain.jsonl in place: the lines kept stay byte for byte, the file is cut after them and
// synced, so that a crash leaves the old length or the new one.
struct ChainCut {
  int64_t from = -1;  // the file's last block before the cut (-1: not known, a damaged tail)
  int64_t to = -1;    // the new head
  std::string headHash;
  std::string firstCut;  // cutChain: the hash of the first block removed (block to + 1)
  // cutChain with recordCut: firstCut is now listed among the invalidated blocks (false when
  // it was already); recordErr says why it could not be listed (the cut stands all the same).
  bool recorded = false;
  Status recordErr;
  uint64_t keptBytes = 0;
  uint64_t removedBytes = 0;
  Status damage;  // cutToLastGood: why the file did not load as it was
};
// Cuts back to the blocks 0..to. Only the lines removed (read from the end of the file on)
// and the new head's line are looked at; where they do not follow each other, the whole
// file is loaded and checked as the node loads it, and its first failure refuses the cut.
// recordCut: the first block removed joins the invalidated blocks (invalidated.txt, made
// durable) while the directory is still locked, so that no node starts on the cut chain
// without refusing the branch it left.
Result<ChainCut> cutChain(std::string_view dir, int64_t to, std::string_view genesisHash, int64_t finalityDepth,
                          double minFeeDravo, bool recordCut = false);
// Loads and checks the file as the node does; when a line fails, cuts it and everything
// after it, keeping the blocks before it (then down to `to` when to >= 0). A file that
// loads is cut only down to `to`.
Result<ChainCut> cutChainToLastGood(std::string_view dir, int64_t to, std::string_view genesisHash,
                                    int64_t finalityDepth, double minFeeDravo);

// ---- deployment values ----
// The built-in genesis block of this network; its hash is the default expected genesis.
const Block& builtinGenesisBlock();
// Its hash: the default of --genesis-hash.
inline constexpr const char* kDefaultGenesisHash = "2dd91f4eae7a6e6fe231d12283fff5bdcf3fcb29e307dd872160ce2c0cbaa41a";
std::string defaultGenesisHash();

}  // namespace kiv
