// The ledger's checks on records from outside: a transfer through VerifyLocal, a block
// through verifyBlockFull, and a whole chain file through openChainStore.
#pragma once

#include <algorithm>
#include <cmath>

#include "common.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"

namespace kiv::fuzz {

inline constexpr double kFuzzMinFee = 0.0001;  // the node's default minimum fee

inline bool isHexDigest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// What a transfer that passed VerifyLocal must satisfy.
inline Finding checkVerifiedTx(const P2PTx& tx, double minFee, const std::string& where) {
  if (tx.TxID != ComputeID(tx)) return where + ": verified transfer's txId is not its computed id";
  if (tx.Symbol.empty() || tx.Symbol.size() > 12) return where + ": verified transfer has a bad symbol";
  if (tx.Amount.empty() || tx.Amount.size() > 32) return where + ": verified transfer has a bad amount";
  if (tx.Nonce.size() < 4 || tx.Nonce.size() > 64) return where + ": verified transfer has a bad nonce";
  if (!(tx.FeeDravo >= minFee - 1e-12)) return where + ": verified transfer pays less than the minimum";
  if (tx.Timestamp < 1) return where + ": verified transfer has a bad timestamp";
  return std::nullopt;
}

inline Finding txVerifyTarget(std::string_view in) {
  auto dec = json::decode<P2PTx>(in);
  if (!dec) return std::nullopt;
  P2PTx tx = dec.value();
  std::string id = ComputeID(tx);
  if (!isHexDigest(id)) return "ComputeID is not a hex digest: " + id;
  bool hadID = !tx.TxID.empty();
  std::string before = tx.TxID;
  if (auto err = VerifyLocal(tx, kFuzzMinFee); !err.ok()) {
    if (tx.TxID != before) return "a refused transfer had its txId changed";
    if (err.error().message().empty()) return "refusal without a message";
    return std::nullopt;
  }
  if (hadID && tx.TxID != before) return "VerifyLocal replaced a txId that was given";
  if (auto f = checkVerifiedTx(tx, kFuzzMinFee, "VerifyLocal")) return f;
  // A verified transfer stays valid through its own JSON form (it travels that way).
  auto enc = json::encode(tx);
  if (!enc) return "verified transfer does not encode";
  auto again = json::decode<P2PTx>(enc.value());
  if (!again) return "verified transfer's encoding does not decode";
  if (auto err = VerifyLocal(again.value(), kFuzzMinFee); !err.ok())
    return "verified transfer fails after its round trip: " + err.error().message();
  // A higher minimum can only refuse it when the fee is below that minimum.
  double higher = tx.FeeDravo + 1;
  P2PTx dear = dec.value();
  if (tx.FeeDravo < higher - 1e-12 && VerifyLocal(dear, higher).ok()) return "transfer passed with a fee below the minimum";
  return std::nullopt;
}

// Checked against the built-in genesis block when the input is not itself a genesis
// block, so the rules past the height and link checks are reached.
inline Finding blockVerifyTarget(std::string_view in) {
  auto dec = json::decode<Block>(in);
  if (!dec) return std::nullopt;
  Block b = dec.value();
  std::string target = difficultyBitsToTargetHex(b.DifficultyBits);
  if (!isHexDigest(target)) return "difficultyBitsToTargetHex gave " + target;
  if (!isHexDigest(computeMerkleRoot(b.TxIds))) return "computeMerkleRoot is not a hex digest";
  double work = blockWork(&b);
  if (!(work >= 1)) return strf("blockWork %.17g below 1", work);
  const Block* prev = b.Height == 0 ? nullptr : &builtinGenesisBlock();
  // The header rules alone (steps 1 to 7) and the full check must agree on them.
  Status head = verifyBlockHeader(b, prev, "");
  Status full = verifyBlockFull(b, prev, "", kFuzzMinFee);
  if (!head.ok()) {
    if (full.ok()) return "header refused (" + head.error().message() + ") but the full check passed";
    if (full.error().message() != head.error().message())
      return "full check and header check disagree: " + full.error().message() + " / " + head.error().message();
    return std::nullopt;
  }
  if (!full.ok()) {
    if (!full.error().message().starts_with(strf("block #%lld tx[", static_cast<long long>(b.Height))))
      return "header passed but the full check refused it with " + full.error().message();
    return std::nullopt;
  }
  if (b.Hash != computeBlockHash(b)) return "verified block's hash is not its computed hash";
  if (b.MerkleRoot != computeMerkleRoot(b.TxIds)) return "verified block's Merkle root is wrong";
  if (b.TxIds.size() > 500 || b.P2PTxs.size() > 500) return "verified block carries more than 500 transfers";
  for (size_t i = 0; i < b.P2PTxs.size(); ++i)
    if (auto f = checkVerifiedTx(b.P2PTxs[i], kFuzzMinFee, strf("tx[%zu]", i))) return f;
  // Checking a verified block again (its transfer ids now filled in) passes again.
  Block again = b;
  if (auto err = verifyBlockFull(again, prev, "", kFuzzMinFee); !err.ok()) return "verified block fails a second check: " + err.error().message();
  return std::nullopt;
}

// The input as a whole chain.jsonl. A load either gives a chain of exactly the file's
// non-blank lines or fails with one of the loader's two messages; it never crashes.
inline Finding chainLoadTarget(std::string_view in) {
  static const std::filesystem::path dir = scratch().path() / "chain";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!writeWhole(dir / "chain.jsonl", in)) return "cannot write the chain file";
  std::vector<std::string_view> lines;
  for (size_t pos = 0; pos <= in.size();) {
    size_t nl = in.find('\n', pos);
    std::string_view line = in.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (!trimSpace(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  auto store = openChainStore(dir.string(), "", 6, kFuzzMinFee);
  if (!store) {
    const std::string& m = store.error().message();
    if (!m.starts_with("corrupt chain.jsonl at line ") && !m.starts_with("local verification failed at height "))
      return "chain load failed with an unexpected message: " + m;
    return std::nullopt;
  }
  ChainStore& s = *store.value();
  // A last line without a line feed that does not decode is what a cut append leaves:
  // the load drops it (and the file loses it).
  if (!lines.empty() && !in.ends_with('\n') && s.height() == static_cast<int64_t>(lines.size()) - 2 &&
      lines.back().data() + lines.back().size() == in.data() + in.size() && !json::decode<Block>(trimSpace(lines.back())))
    lines.pop_back();
  int64_t n = static_cast<int64_t>(lines.size());
  if (s.height() != n - 1) return strf("loaded height %lld from %lld lines", (long long)s.height(), (long long)n);
  if (s.isVerified() != (n > 0)) return "isVerified does not match the chain";
  std::vector<Block> all;
  for (int64_t from = 0; from < n; from += 200) {
    auto page = s.getBlocks(from, 200);
    if (page.empty()) return "getBlocks returned an empty page inside the chain";
    all.insert(all.end(), page.begin(), page.end());
  }
  if (static_cast<int64_t>(all.size()) != n) return "getBlocks pages do not cover the chain";
  double work = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (all[i].Height != i) return strf("block at position %lld has height %lld", (long long)i, (long long)all[i].Height);
    work += blockWork(&all[i]);
  }
  if (n > 0 && s.headHash() != all.back().Hash) return "headHash is not the last block's hash";
  if (s.totalWork() != work) return strf("totalWork %.17g, blocks add up to %.17g", s.totalWork(), work);
  // The store writes its chain back in its own form when it adopts a branch: that file
  // must load again to the same chain.
  static const std::filesystem::path again = scratch().path() / "chain-again";
  std::filesystem::create_directories(again, ec);
  std::string text;
  for (const auto& b : all) {
    auto line = json::encode(b);
    if (!line) return "a loaded block does not encode: " + line.error().message();
    text += line.value() + "\n";
  }
  if (!writeWhole(again / "chain.jsonl", text)) return "cannot write the chain file";
  auto reloaded = openChainStore(again.string(), "", 6, kFuzzMinFee);
  if (!reloaded) return "the chain in the store's own form does not load: " + reloaded.error().message();
  if (reloaded.value()->height() != s.height() || reloaded.value()->headHash() != s.headHash())
    return "the chain in the store's own form loads to another head";
  return std::nullopt;
}

}  // namespace kiv::fuzz
