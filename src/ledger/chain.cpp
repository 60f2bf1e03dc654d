// Hashing, Merkle root, header prefix, target, work and the block check.
#include <boost/multiprecision/cpp_int.hpp>
#include <array>
#include <cmath>
#include <cstring>

#include "core/text.hpp"
#include "keccak/keccak.hpp"
#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"
#include "ledger/refusals.hpp"

namespace kiv {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHexDigits[p[i] >> 4]);
    out.push_back(kHexDigits[p[i] & 15]);
  }
}

const std::string& genesisPrevHash() {
  static const std::string s(64, '0');
  return s;
}

}  // namespace

// Through the project's own Keccak: an OpenSSL digest call costs more than the permutation
// itself on a header's few hundred bytes.
void sha3_256(const void* data, size_t len, uint8_t out[32]) { keccak::sha3_256(data, len, out); }

std::string sha3HexStr(std::string_view text) {
  uint8_t d[32];
  sha3_256(text.data(), text.size(), d);
  std::string out;
  out.reserve(64);
  appendHex(out, d, 32);
  return out;
}

std::string computeMerkleRoot(const std::vector<std::string>& txIds) {
  if (txIds.empty()) return sha3HexStr("empty");
  std::vector<std::string> level;
  level.reserve(txIds.size() + 1);
  for (const auto& id : txIds) level.push_back(sha3HexStr(id));
  std::string pair;
  pair.reserve(128);
  while (level.size() > 1) {
    if (level.size() % 2 == 1) level.push_back(level.back());
    std::vector<std::string> next;
    next.reserve(level.size() / 2 + 1);
    for (size_t i = 0; i < level.size(); i += 2) {
      pair.assign(level[i]);
      pair.append(level[i + 1]);
      next.push_back(sha3HexStr(pair));
    }
    level = std::move(next);
  }
  return level.front();
}

std::string headerPrefix(int64_t height, std::string_view prevHash, std::string_view merkleRoot,
                         std::string_view miner) {
  // Built by concatenation so that texts holding NUL bytes are taken whole.
  std::string s = "kivchain-v1|";
  s += std::to_string(height);
  s += '|';
  s += prevHash;
  s += '|';
  s += merkleRoot;
  s += '|';
  s += miner;
  s += '|';
  return s;
}

std::string computeBlockHash(const Block& b) {
  std::string s = headerPrefix(b.Height, b.PrevHash, b.MerkleRoot, b.Miner);
  s += b.Nonce;
  return sha3HexStr(s);
}

namespace {

std::string targetHexOf(double bits) {
  using boost::multiprecision::cpp_int;
  if (bits <= 0) return std::string(64, 'f');
  double x = 256.0 - bits;
  if (x <= 0) return std::string(63, '0') + "1";
  // Not a number: no hash can satisfy it.
  if (std::isnan(x)) return std::string(64, '0');
  int64_t b = static_cast<int64_t>(std::floor(x));
  double f = x - static_cast<double>(b);
  uint64_t m = static_cast<uint64_t>(std::exp2(f) * 4503599627370496.0);  // 2^52
  cpp_int t = m;
  if (b > 52) t <<= static_cast<unsigned>(b - 52);
  else if (b < 52) t >>= static_cast<unsigned>(52 - b);
  if (t > 0) t -= 1;
  static const cpp_int kMax = (cpp_int(1) << 256) - 1;
  if (t > kMax) t = kMax;
  std::string hex;
  {
    // Hexadecimal digits, most significant first.
    cpp_int v = t;
    std::string rev;
    while (v > 0) {
      unsigned d = static_cast<unsigned>(v & 15);
      rev.push_back(kHexDigits[d]);
      v >>= 4;
    }
    hex.assign(rev.rbegin(), rev.rend());
  }
  if (hex.size() < 64) hex.insert(0, 64 - hex.size(), '0');
  return hex.substr(hex.size() - 64);
}

}  // namespace

std::string difficultyBitsToTargetHex(double bits) {
  // A chain holds few distinct difficulties, and the arbitrary-precision arithmetic costs
  // more than the rest of a light block's check: each thread keeps the targets it met,
  // by the exact bits of the value.
  struct Slot {
    uint64_t key = 0;
    bool used = false;
    std::string hex;
  };
  thread_local std::array<Slot, 64> cache;
  uint64_t key;
  std::memcpy(&key, &bits, sizeof key);
  Slot& s = cache[(key ^ (key >> 29) ^ (key >> 43)) % cache.size()];
  if (!s.used || s.key != key) {
    s.hex = targetHexOf(bits);
    s.key = key;
    s.used = true;
  }
  return s.hex;
}

double blockWork(const Block* b) {
  if (!b || b->Height == 0) return 1;
  return std::exp2(std::max(b->DifficultyBits, 1.0));
}

bool claimsUnprovenWork(const Block& b) {
  using boost::multiprecision::cpp_int;
  if (b.Height <= 0 || !(b.DifficultyBits > 0)) return false;
  std::string t = toLowerAscii(trimSpace(b.TargetHex));
  if (t.size() != 64) return false;
  auto own = hexDecode(t);
  if (!own) return true;  // compared as text, a non-hex digit passes every hash
  auto proven = hexDecode(difficultyBitsToTargetHex(b.DifficultyBits));
  if (!proven) return true;
  cpp_int ownT, provenT;
  boost::multiprecision::import_bits(ownT, own->begin(), own->end());
  boost::multiprecision::import_bits(provenT, proven->begin(), proven->end());
  // The factor 2 leaves room for a hub whose target rounds a little differently.
  return ownT > 2 * provenT;
}

namespace {

bool tooManyTxs(const Block& b) {
  return static_cast<int64_t>(b.TxIds.size()) > kMaxBlockTxs || static_cast<int64_t>(b.P2PTxs.size()) > kMaxBlockTxs;
}

// The proof of work of a block above the genesis block.
Status powError(const Block& b) {
  if (b.Height <= 0) return {};
  std::string t = toLowerAscii(trimSpace(b.TargetHex));
  std::string lowHash = toLowerAscii(b.Hash);
  if (t.size() == 64) {
    if (lowHash > t) return refusal::hashAboveTarget(b.Height, b.Hash, t);
  } else if (b.DifficultyBits > 0) {
    std::string target = difficultyBitsToTargetHex(b.DifficultyBits);
    if (lowHash > target) return refusal::hashAboveDifficultyBits(b.Height, b.Hash, target);
  }
  return {};
}

}  // namespace

namespace ledger_detail {

Status verifyBlockHeaderWith(const Block& b, const Block* prev, std::string_view expectedGenesis,
                             const std::string& root, const std::string& hash) {
  if (tooManyTxs(b)) return refusal::tooManyTxs();
  if (!prev) {
    if (b.Height != 0) return refusal::genesisHeight(b.Height);
    if (b.PrevHash != genesisPrevHash()) return refusal::genesisPrevHash();
    if (!expectedGenesis.empty() && b.Hash != expectedGenesis) return refusal::genesisHashMismatch(expectedGenesis, b.Hash);
  } else {
    if (b.Height != prev->Height + 1) return refusal::heightMismatch(prev->Height + 1, b.Height);
    if (b.PrevHash != prev->Hash) return refusal::prevHashMismatch(b.Height);
  }
  if (root != b.MerkleRoot) return refusal::merkleRootMismatch(b.Height, root, b.MerkleRoot);
  if (hash != b.Hash) return refusal::blockHashMismatch(b.Height, hash, b.Hash);
  return powError(b);
}

bool failsOwnRules(const Block& b, const std::string& root, const std::string& hash) {
  return tooManyTxs(b) || root != b.MerkleRoot || hash != b.Hash || !powError(b).ok();
}

}  // namespace ledger_detail

Status verifyBlockHeader(const Block& b, const Block* prev, std::string_view expectedGenesis) {
  if (tooManyTxs(b)) return refusal::tooManyTxs();
  // The Merkle root of more than 500 ids is never needed: the count fails first.
  return ledger_detail::verifyBlockHeaderWith(b, prev, expectedGenesis, computeMerkleRoot(b.TxIds),
                                              computeBlockHash(b));
}

namespace ledger_detail {

Status applyTxCheck(Block& b, TxCheck& check) {
  size_t upto = check.failIndex < 0 ? b.P2PTxs.size() : static_cast<size_t>(check.failIndex);
  for (size_t i = 0; i < upto && i < check.ids.size(); ++i)
    if (b.P2PTxs[i].TxID.empty()) b.P2PTxs[i].TxID = check.ids[i];
  if (check.failIndex < 0) return {};
  return refusal::blockTxInvalid(b.Height, check.failIndex, check.err.error());
}

}  // namespace ledger_detail

Status verifyBlockFull(Block& b, const Block* prev, std::string_view expectedGenesis, double minFeeDravo,
                       VerifyPool* pool) {
  if (auto st = verifyBlockHeader(b, prev, expectedGenesis); !st.ok()) return st;
  if (b.P2PTxs.empty()) return {};
  // One transfer is checked here; more are spread over the worker pool with the same
  // first failure as a check in order.
  if (b.P2PTxs.size() == 1 || ledger_detail::poolThreads(pool) <= 1) {
    for (size_t i = 0; i < b.P2PTxs.size(); ++i) {
      if (auto st = VerifyLocal(b.P2PTxs[i], minFeeDravo); !st.ok())
        return refusal::blockTxInvalid(b.Height, static_cast<int64_t>(i), st.error());
    }
    return {};
  }
  ledger_detail::TxBatch batch(pool, minFeeDravo);
  batch.add(b);
  return ledger_detail::applyTxCheck(b, batch.wait()[0]);
}

Status verifyBlockFull(Block* b, const Block* prev, std::string_view expectedGenesis, double minFeeDravo,
                       VerifyPool* pool) {
  if (!b) return refusal::nilBlock();
  return verifyBlockFull(*b, prev, expectedGenesis, minFeeDravo, pool);
}

// ---- the deployment's genesis block ----

namespace {
constexpr const char* kGenesisMiner = "kiv3hGP3FasWF4WE9tEZFLZnmccRAb4fCAnp8VEsSaU9kopESUVRCq";
}

const Block& builtinGenesisBlock() {
  static const Block g = [] {
    Block b;
    b.Height = 0;
    b.PrevHash = std::string(64, '0');
    b.Timestamp = "2026-01-01T00:00:00Z";
    b.MerkleRoot = computeMerkleRoot({});
    b.TxCount = 0;
    b.Miner = kGenesisMiner;
    b.DifficultyBits = 20;
    b.Nonce = "0";
    b.Hash = computeBlockHash(b);
    return b;
  }();
  return g;
}

std::string defaultGenesisHash() { return kDefaultGenesisHash; }

}  // namespace kiv
