/*
 * Builds ML-DSA-65 keys, signed transfers and mined blocks, and links them into chains held in
 * memory or written to a file. Keys come from small seed numbers and signatures are deterministic,
 * so the signed chains depend on their arguments and not on thread timing. Data runs from key to
 * transfer to block: a transfer is signed before its id is computed, and a block's fields are
 * filled before mine searches for its nonce. extendChain is different in that its transfers also
 * depend on a process-wide counter.
 */
#include "support/signing.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/record.hpp"
#include "core/text.hpp"

namespace kiv::test {

namespace {

// Prints OpenSSL's queued errors to stderr first, since the exception carries just the name of the
// step.
[[noreturn]] void fail(const char* what) {
  ERR_print_errors_fp(stderr);
  throw std::runtime_error(std::string("signing helper: ") + what);
}

// Takes over pk: the key pair frees it, so a caller must not. The first query, with a null buffer,
// gives the length to allocate.
KeyPair fromPkey(EVP_PKEY* pk) {
  KeyPair k;
  k.pkey.reset(pk, EVP_PKEY_free);
  size_t len = 0;
  if (EVP_PKEY_get_raw_public_key(pk, nullptr, &len) != 1) fail("public key length");
  k.pub.resize(len);
  if (EVP_PKEY_get_raw_public_key(pk, k.pub.data(), &len) != 1) fail("public key");
  k.pub.resize(len);
  k.pubBase64 = base64Encode(k.pub);
  k.address = DeriveRawAddressFromMLDSA65(k.pub);
  return k;
}

// Shared by all extendChain calls, so transfers made for different chains in one process get
// different nonces.
std::atomic<uint64_t> gNonceCounter{0};

}  // namespace

KeyPair keyFromSeed(uint32_t i) {
  uint8_t seed[32] = {};
  // The number fills the first four bytes, lowest first: 258 gives 2, 1, 0, 0. The same number
  // thus gives the same key in every run.
  for (int b = 0; b < 4; ++b) seed[b] = static_cast<uint8_t>(i >> (8 * b));
  seed[31] = 0x6b;  // 'k'
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-65", nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1) fail("keygen init");
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED, seed, sizeof seed),
                          OSSL_PARAM_END};
  if (EVP_PKEY_CTX_set_params(ctx, params) != 1) fail("keygen seed");
  EVP_PKEY* pk = nullptr;
  if (EVP_PKEY_generate(ctx, &pk) != 1) fail("keygen");
  EVP_PKEY_CTX_free(ctx);
  return fromPkey(pk);
}

// Creates a key on first use and keeps it. Entries are not erased and map nodes do not move on
// insertion, so a returned reference stays valid after the lock is released. The lock is held
// during key generation too, so two threads asking for one key do not both make it.
const KeyPair& testKey(uint32_t i) {
  static std::mutex mu;
  static std::map<uint32_t, KeyPair> cache;
  std::lock_guard<std::mutex> lk(mu);
  auto it = cache.find(i);
  if (it == cache.end()) it = cache.emplace(i, keyFromSeed(i)).first;
  return it->second;
}

KeyPair generateKey() {
  EVP_PKEY* pk = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-65");
  if (!pk) fail("keygen");
  return fromPkey(pk);
}

std::vector<uint8_t> sign(const KeyPair& k, std::string_view msg) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, k.pkey.get(), nullptr);
  EVP_SIGNATURE* alg = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-65", nullptr);
  if (!ctx || !alg) fail("sign context");
  // Deterministic signing leaves out the random input, so one key and message give the same
  // signature bytes. params holds a pointer to det, which must live until the init call has read
  // it.
  int det = 1;
  OSSL_PARAM params[2] = {OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &det), OSSL_PARAM_END};
  if (EVP_PKEY_sign_message_init(ctx, alg, params) != 1) fail("sign init");
  size_t len = 0;
  auto m = reinterpret_cast<const unsigned char*>(msg.data());
  // A null output buffer asks for the signature's size; the message is signed by the second call.
  if (EVP_PKEY_sign(ctx, nullptr, &len, m, msg.size()) != 1) fail("sign length");
  std::vector<uint8_t> sig(len);
  if (EVP_PKEY_sign(ctx, sig.data(), &len, m, msg.size()) != 1) fail("sign");
  sig.resize(len);
  EVP_SIGNATURE_free(alg);
  EVP_PKEY_CTX_free(ctx);
  return sig;
}

std::string signBase64(const KeyPair& k, std::string_view msg) { return base64Encode(sign(k, msg)); }

// The signature covers exactly these bytes, in this order, and both addresses go in without their
// prefix. With bare addresses a and b, the part after the leading tag could read
// a:b:SYM:5:1700000000:n1.
std::string signingMessage(std::string_view fromBare, std::string_view toBare, std::string_view symbol,
                           std::string_view amount, int64_t timestamp, std::string_view nonce) {
  std::string s = "dravo-pq-transfer:";
  s += fromBare;
  s += ':';
  s += toBare;
  s += ':';
  s += symbol;
  s += ':';
  s += amount;
  s += ':';
  s += std::to_string(timestamp);
  s += ':';
  s += nonce;
  return s;
}

P2PTx makeSignedTx(const KeyPair& from, const std::string& toAddress, const std::string& amount, double feeDravo,
                   int64_t timestamp, const std::string& nonce, const std::string& symbol) {
  P2PTx tx;
  tx.FromAddress = from.prefixed();
  tx.ToAddress = toAddress;
  tx.Symbol = symbol;
  tx.Amount = amount;
  tx.FeeDravo = feeDravo;
  tx.Timestamp = timestamp;
  tx.Nonce = nonce;
  tx.FromPublicKeyBase64 = from.pubBase64;
  tx.SignatureBase64 =
      signBase64(from, signingMessage(from.address, stripKivPrefix(toAddress), symbol, amount, timestamp, nonce));
  // The id comes last, when the signature and all the other fields set here are in place.
  tx.TxID = ComputeID(tx);
  return tx;
}

// Tries the nonces 0, 1, 2 and so on as decimal text after the header prefix, and stores the first
// that meets the target together with its hash. The prefix is built once, so height, previous
// hash, Merkle root and miner must be final before the call.
void mine(Block& b) {
  std::string target = toLowerAscii(trimSpace(b.TargetHex));
  // A TargetHex that is not 64 characters long after trimming gives way to one worked out from
  // DifficultyBits.
  if (target.size() != 64) target = difficultyBitsToTargetHex(b.DifficultyBits);
  std::string prefix = headerPrefix(b.Height, b.PrevHash, b.MerkleRoot, b.Miner);
  for (uint64_t n = 0; n < (1u << 24); ++n) {
    std::string h = sha3HexStr(prefix + std::to_string(n));
    // For lower-case hex of equal length, text order is the same as number order, so no conversion
    // is needed.
    if (h <= target) {
      b.Nonce = std::to_string(n);
      b.Hash = h;
      return;
    }
  }
  throw std::runtime_error("mine: no nonce below 2^24 meets target " + target);
}

Block makeGenesis(const std::string& miner) {
  Block g = builtinGenesisBlock();
  if (!miner.empty()) {
    g.Miner = miner;
    // The miner is part of the hashed header, so the hash is computed again. The nonce stays as it
    // was: no search is made here.
    g.Hash = computeBlockHash(g);
  }
  return g;
}

Block makeBlock(const Block* prev, std::vector<P2PTx> txs, double difficultyBits, const std::string& miner) {
  Block b;
  b.Height = prev ? prev->Height + 1 : 0;
  b.PrevHash = prev ? prev->Hash : std::string(64, '0');
  // A fixed time keeps blocks made from the same input alike.
  b.Timestamp = "2026-01-02T03:04:05.000000006Z";
  b.Miner = miner.empty() ? testKey(0).prefixed() : miner;
  b.SubsidyDravo = 50;
  for (const auto& tx : txs) {
    b.TxIds.push_back(tx.TxID);
    b.FeesDravo += tx.FeeDravo;
  }
  // Two transfers with a fee of 0.001 each give a total of 50.002.
  b.TotalRewardDravo = b.SubsidyDravo + b.FeesDravo;
  b.TxCount = static_cast<int64_t>(txs.size());
  // The root needs the full list of ids, and mine needs the root, so this order must stay.
  b.MerkleRoot = computeMerkleRoot(b.TxIds);
  b.DifficultyBits = difficultyBits;
  b.P2PTxs = std::move(txs);
  mine(b);
  return b;
}

void extendChain(std::vector<Block>& chain, int n, int txsPerBlock, double difficultyBits, const std::string& miner) {
  for (int i = 0; i < n; ++i) {
    std::vector<P2PTx> txs;
    for (int t = 0; t < txsPerBlock; ++t) {
      uint64_t c = gNonceCounter.fetch_add(1);
      // Keys 1 to 8 pay each other in a ring: count 0 is key 1 paying key 2, and count 7 is key 8
      // paying key 1. Amounts run from 1 to 97 and start over.
      const KeyPair& from = testKey(static_cast<uint32_t>(1 + c % 8));
      const KeyPair& to = testKey(static_cast<uint32_t>(1 + (c + 1) % 8));
      txs.push_back(makeSignedTx(from, to.prefixed(), std::to_string(1 + c % 97), 0.001, 1700000000 + int64_t(c),
                                 "n" + std::to_string(c) + "-" + std::to_string(chain.size())));
    }
    // The new block is finished before push_back, which may move the chain's storage and leave the
    // pointer to its last block dangling.
    Block b = makeBlock(chain.empty() ? nullptr : &chain.back(), std::move(txs), difficultyBits, miner);
    chain.push_back(std::move(b));
  }
}

double chainWork(const std::vector<Block>& chain) {
  double w = 0;
  for (const auto& b : chain) w += blockWork(&b);
  return w;
}

// n counts the genesis block, so 1 gives that block alone; a smaller n does too.
std::vector<Block> makeChain(int n, int txsPerBlock, const Block* genesis, double difficultyBits) {
  std::vector<Block> chain;
  chain.push_back(genesis ? *genesis : builtinGenesisBlock());
  extendChain(chain, n - 1, txsPerBlock, difficultyBits);
  return chain;
}

namespace {

constexpr size_t kSignedChainKeys = 64;

std::vector<KeyPair> signedChainKeys(uint32_t keySeed) {
  std::vector<KeyPair> keys;
  // Seed 100 uses key numbers 100 to 163, so chains whose seeds are less than 64 apart share some
  // keys.
  for (size_t i = 0; i < kSignedChainKeys; ++i) keys.push_back(keyFromSeed(keySeed + static_cast<uint32_t>(i)));
  return keys;
}

// Transfers first .. first + n - 1 of a signed chain, signed on `threads` threads.
std::vector<P2PTx> signedChainTxs(const std::vector<KeyPair>& keys, size_t first, size_t n, const std::string& tag,
                                  double feeDravo, unsigned threads) {
  // The full size is set before the threads start, so each one writes its own slots without a lock
  // and the vector does not move. The shared counter hands out every index once.
  std::vector<P2PTx> txs(n);
  std::atomic<size_t> next{0};
  std::vector<std::thread> ts;
  // hardware_concurrency may return 0, and at least one thread has to do the work.
  for (unsigned t = 0; t < std::max(1u, threads); ++t)
    ts.emplace_back([&] {
      for (size_t j; (j = next++) < txs.size();) {
        const size_t i = first + j;
        // All values come from the position i in the whole chain, not from the slice or the
        // thread. Number 63 goes from the last key back to the first; the amount is 1000 at i =
        // 999 and 1 again at i = 1000.
        txs[j] = makeSignedTx(keys[i % keys.size()], keys[(i + 1) % keys.size()].prefixed(),
                              std::to_string(i % 1000 + 1), feeDravo, 1700000000 + static_cast<int64_t>(i),
                              tag + "-" + std::to_string(i));
      }
    });
  for (auto& t : ts) t.join();
  return txs;
}

// Moves the transfers out of txs, so they are used up afterwards. chain must already hold a block
// to link to, perBlock must be positive, and txs must hold a whole multiple of perBlock, as both
// callers ensure.
void appendSignedBlocks(std::vector<Block>& chain, std::vector<P2PTx>& txs, int perBlock) {
  for (size_t at = 0; at < txs.size(); at += static_cast<size_t>(perBlock)) {
    auto first = txs.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<P2PTx> mine(std::make_move_iterator(first), std::make_move_iterator(first + perBlock));
    chain.push_back(makeBlock(&chain.back(), std::move(mine), 4));
  }
}

}  // namespace

std::vector<Block> makeSignedChain(int nBlocks, int perBlock, uint32_t keySeed, const std::string& tag,
                                   double feeDravo) {
  const auto keys = signedChainKeys(keySeed);
  // Signing is slow; spread it over every thread.
  auto txs = signedChainTxs(keys, 0, static_cast<size_t>(nBlocks) * static_cast<size_t>(perBlock), tag, feeDravo,
                            std::thread::hardware_concurrency());
  std::vector<Block> chain{builtinGenesisBlock()};
  appendSignedBlocks(chain, txs, perBlock);
  return chain;
}

void writeSignedChain(const std::filesystem::path& path, int nBlocks, int perBlock, uint32_t keySeed,
                      const std::string& tag, double feeDravo, unsigned threads) {
  const auto keys = signedChainKeys(keySeed);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<Block> chain{builtinGenesisBlock()};
  out << chainLine(chain.back());
  constexpr int kSlice = 50;  // blocks signed at a time: about 36 MB of transfers at 100 a block
  // Signs and writes slice by slice, so memory use does not grow with the chain. With 120 blocks
  // the slices are 50, 50 and 20, and the second starts at transfer 50 times perBlock.
  for (int b = 0; b < nBlocks; b += kSlice) {
    const int n = std::min(kSlice, nBlocks - b);
    auto txs = signedChainTxs(keys, static_cast<size_t>(b) * static_cast<size_t>(perBlock),
                              static_cast<size_t>(n) * static_cast<size_t>(perBlock), tag, feeDravo, threads);
    std::vector<Block> slice{std::move(chain.back())};
    appendSignedBlocks(slice, txs, perBlock);
    // Entry 0 is the last block of the slice before, there just to link to and already written, so
    // the loop starts at 1.
    for (size_t i = 1; i < slice.size(); ++i) out << chainLine(slice[i]);
    chain = {std::move(slice.back())};
  }
  // Flushing first lets the check below see a write error that buffering would still hide.
  out.flush();
  if (!out) throw std::runtime_error("write chain file " + path.string());
}

std::string chainLine(const Block& b) {
  auto enc = json::encode(b);
  if (!enc) throw std::runtime_error("encode block: " + enc.error().message());
  return *enc + "\n";
}

void writeChainFile(const std::filesystem::path& path, const std::vector<Block>& blocks) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& b : blocks) out << chainLine(b);
  if (!out) throw std::runtime_error("write chain file " + path.string());
}

// fromEnd counts back from the last character, which is 0, and must be less than the length. The
// result differs from the input at that place: "abcd" with 1 gives "abxd", and an x there becomes
// y.
std::string mistyped(std::string address, size_t fromEnd) {
  char& c = address[address.size() - 1 - fromEnd];
  c = c == 'x' ? 'y' : 'x';
  return address;
}

}  // namespace kiv::test
