// Test helpers that sign: ML-DSA-65 key pairs, signed transfers, mined blocks and whole
// chain files. Keys come from fixed seeds, so every run sees the same keys and addresses,
// and signatures are deterministic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/records.hpp"

struct evp_pkey_st;

namespace kiv::test {

struct KeyPair {
  std::shared_ptr<evp_pkey_st> pkey;  // private and public key
  std::vector<uint8_t> pub;           // 1952 raw public key bytes
  std::string pubBase64;              // standard base64 of pub
  std::string address;                // bare address, 51 characters
  std::string prefixed() const { return "kiv" + address; }
};

// A key pair from a 32-byte seed made of the number i (deterministic).
KeyPair keyFromSeed(uint32_t i);
// A cached key pair for index i (cheap after the first call); testKey(i) == keyFromSeed(i).
const KeyPair& testKey(uint32_t i);
// A fresh random key pair.
KeyPair generateKey();

// The address with one character of its body changed to another base58 character, as a
// typing slip would: still matches the address patterns, fails the checksum.
std::string mistyped(std::string address, size_t fromEnd = 5);

// ML-DSA-65 signature (3309 bytes) over msg with an empty context string.
std::vector<uint8_t> sign(const KeyPair& k, std::string_view msg);
std::string signBase64(const KeyPair& k, std::string_view msg);

// The first signing message form: "dravo-pq-transfer:" + A + ":" + R + ":sym:amount:ts:nonce",
// with A and R the bare sender and recipient addresses.
std::string signingMessage(std::string_view fromBare, std::string_view toBare, std::string_view symbol,
                           std::string_view amount, int64_t timestamp, std::string_view nonce);

// A valid transfer from k to toAddress (bare or prefixed), signed over the first form, with
// fromAddress written prefixed and its id filled in.
P2PTx makeSignedTx(const KeyPair& from, const std::string& toAddress, const std::string& amount, double feeDravo,
                   int64_t timestamp, const std::string& nonce, const std::string& symbol = "KIV");

// Finds a nonce that meets b's target (TargetHex or DifficultyBits) and sets Nonce and Hash.
// Keep the bits low (0 to 8) in tests; gives up (throws) after 2^24 nonces.
void mine(Block& b);

// A block on top of prev (nullptr: a genesis block) carrying txs; TxIds, MerkleRoot, TxCount
// and FeesDravo are filled in from txs and the block is mined at the given bits.
Block makeBlock(const Block* prev, std::vector<P2PTx> txs = {}, double difficultyBits = 2,
                const std::string& miner = "");

// A genesis block like the built-in one but with a miner of our own (any hash is accepted
// when the store's expected genesis hash is empty).
Block makeGenesis(const std::string& miner = "");

// A valid chain of n blocks (n >= 1) starting at genesis (or the built-in genesis block
// when genesis is null); block i (i >= 1) carries txsPerBlock fresh transfers signed by the
// cached test keys.
std::vector<Block> makeChain(int n, int txsPerBlock = 0, const Block* genesis = nullptr, double difficultyBits = 2);

// Extends chain by n blocks (each carrying txsPerBlock transfers); the miner text makes a
// branch differ from another one built on the same base.
void extendChain(std::vector<Block>& chain, int n, int txsPerBlock = 0, double difficultyBits = 2,
                 const std::string& miner = "");

// The work of the blocks, added up in order (the total work of a whole chain).
double chainWork(const std::vector<Block>& chain);

// A chain for benchmarks: the built-in genesis block and nBlocks blocks (mined at 4 bits) of
// perBlock transfers each, signed on every core by 64 keys from the seeds keySeed, keySeed + 1,
// ... (each key paying the next), with the fee given and nonces "<tag>-<i>".
std::vector<Block> makeSignedChain(int nBlocks, int perBlock, uint32_t keySeed, const std::string& tag,
                                   double feeDravo);
// The same chain written straight to path as a chain file, a few blocks at a time (for
// chains larger than memory), signed on `threads` threads.
void writeSignedChain(const std::filesystem::path& path, int nBlocks, int perBlock, uint32_t keySeed,
                      const std::string& tag, double feeDravo, unsigned threads);

// The line of a block as the chain file holds it (compact JSON and a line feed).
std::string chainLine(const Block& b);
// Writes blocks to path as a chain file.
void writeChainFile(const std::filesystem::path& path, const std::vector<Block>& blocks);

}  // namespace kiv::test
