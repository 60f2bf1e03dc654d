// Internals of the ledger shared between its source files (and its own tests): the parsed
// key type, the transfer check without side effects, the key cache and the parallel
// transfer verifier.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/verify_pool.hpp"

namespace kiv {

// A parsed key: OpenSSL's and the raw bytes the own verifier reads.
class MLDSA65PublicKey {
 public:
  MLDSA65PublicKey(EVP_PKEY* k, std::vector<uint8_t> raw) : pkey_(k), raw_(std::move(raw)) {}
  ~MLDSA65PublicKey() { EVP_PKEY_free(pkey_); }
  MLDSA65PublicKey(const MLDSA65PublicKey&) = delete;
  MLDSA65PublicKey& operator=(const MLDSA65PublicKey&) = delete;
  EVP_PKEY* get() const { return pkey_; }
  const std::vector<uint8_t>& raw() const { return raw_; }

 private:
  EVP_PKEY* pkey_;
  std::vector<uint8_t> raw_;
};

namespace ledger_detail {

// Standard base64 decoding with the same results as base64Decode, faster for long texts.
Result<std::vector<uint8_t>> decodeBase64(std::string_view s);

// ML-DSA-65 verification of an already decoded signature with the given context string
// (the ledger itself always passes an empty one), by the verifier in use.
bool verifyMLDSA65Raw(const MLDSA65PublicKey& key, std::string_view message, const uint8_t* sig, size_t sigLen,
                      std::string_view context = {});

// The verifier in use: the own one, unless KIV_VERIFY=openssl asks for OpenSSL's or its
// self-test failed at the first check (which writes a line to stderr saying so).
enum class Verifier { own, openssl };
Verifier verifier();
// Sets the verifier for the rest of the process (tests and benchmarks compare the two).
void setVerifier(Verifier v);
// "own (<kernel>)" or "openssl".
std::string verifierName();
// The self-test of the own verifier: empty when it passes, else what failed.
std::string ownVerifierSelfTest();

// A parsed sender key with the address derived from it, or the parse error.
struct KeyEntry {
  std::optional<Error> err;
  ParsedKey key;
  std::string rawAddress;  // bare, 51 characters
};

// Parsed keys by their exact key text, shared by the workers of one verification run, or
// kept by a chain store for the senders of the blocks it takes in. Bounded: once full, it
// starts again empty.
class KeyCache {
 public:
  explicit KeyCache(size_t maxEntries = 4096) : max_(maxEntries) {}
  std::shared_ptr<const KeyEntry> get(std::string_view keyText);

 private:
  struct Slot {
    std::string text;
    std::shared_ptr<const KeyEntry> entry;
  };
  std::mutex mu_;
  // By the hash of the key text, computed before the lock is taken: the texts are long.
  std::unordered_map<size_t, std::vector<Slot>> map_;
  size_t count_ = 0;
  size_t max_;
};

std::shared_ptr<const KeyEntry> parseKeyEntry(std::string_view keyText);

// The transfer check without filling in the id: on success computedId holds the id that
// the check would store when TxID is empty.
Status checkTx(const P2PTx& tx, double minFeeDravo, KeyCache* cache, std::string* computedId);

// Outcome of checking the transfers of one block: the index of the first failing transfer
// (or -1) with its error, and the computed ids of the transfers before it.
struct TxCheck {
  int64_t failIndex = -1;
  Status err;
  std::vector<std::string> ids;
  bool skipped = false;  // not checked because an earlier block already failed
};

// Checks the transfers of many blocks on the worker pool. Blocks after the first failing
// block may be left unchecked (marked skipped): a serial walk stops before them.
// Positions are taken in chain order by one thread (reserve); the blocks themselves may
// be handed over later from any thread (submit), for example by a decoding job.
class TxBatch {
 public:
  struct Ticket;  // one block's place in the batch

  // pool: where the checks run (on the calling thread when null); keys: a key cache to
  // share with other batches (a fresh one when null).
  TxBatch(VerifyPool* pool, double minFeeDravo, std::shared_ptr<KeyCache> keys = nullptr);
  ~TxBatch();  // waits for every job
  TxBatch(const TxBatch&) = delete;
  TxBatch& operator=(const TxBatch&) = delete;

  Ticket* reserve();
  // Queues the transfers of b (which must stay in place until wait returns).
  void submit(Ticket* t, const Block& b);
  // reserve and submit in one; returns the position.
  size_t add(const Block& b);
  // The block fails before its transfers (later blocks need no checks).
  void markFailed(Ticket* t);
  // Whether an earlier block is already known to fail.
  bool pastFailure(const Ticket* t) const;
  // The block was not looked at (it lies past a failure).
  void skip(Ticket* t);
  // Adds one to *counter as each block's transfers are all checked (for a progress report).
  void countCheckedInto(std::atomic<int64_t>* counter);
  // Runs fn on the pool (inline without one), counted as a job of this batch; with first,
  // before every job already queued (for work that feeds later checks).
  void run(std::function<void()> fn, bool first = false);
  // Runs one queued job on the calling thread, or yields when none is queued.
  void helpOnce();
  // Position of the first block known so far to fail, or SIZE_MAX.
  size_t firstFailedBlock() const;
  // Waits for every job and returns one result per reserved block, in order.
  std::vector<TxCheck>& wait();

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The block rules with the Merkle root and block hash already computed.
Status verifyBlockHeaderWith(const Block& b, const Block* prev, std::string_view expectedGenesis,
                             const std::string& merkleRoot, const std::string& blockHash);
// True when the block fails the rules that need no predecessor (count, Merkle root, hash,
// proof of work), given its computed Merkle root and hash.
bool failsOwnRules(const Block& b, const std::string& merkleRoot, const std::string& blockHash);

// Applies the outcome of a transfer check to its block: fills in empty ids up to the
// first failure and returns the block's step 8 error, if any.
Status applyTxCheck(Block& b, TxCheck& check);

class Pool;  // the threads behind a VerifyPool
// Threads a check on the pool uses, the caller's own counted (1 without a pool).
int poolThreads(const VerifyPool* pool);

// The size of the windows in which the chain file is read at a load (a window grows to
// hold a long line). 0 restores the default of 4 MiB; tests set small windows to load
// short files in many of them. Change it only while no load runs.
void setLoadWindowBytes(size_t n);
size_t loadWindowBytes();

}  // namespace ledger_detail
}  // namespace kiv
