// The two records the ledger is made of, with their JSON forms. They travel unchanged in
// the chain file, the peer frames, the hub protocol and the bridge API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/record.hpp"

namespace kiv {

struct P2PTx {
  std::string TxID;
  std::string FromAddress;
  std::string ToAddress;
  std::string Symbol;
  // Held as text, unlike the fee, so decoding keeps the digits as they were sent.
  std::string Amount;
  double FeeDravo = 0;
  int64_t Timestamp = 0;
  std::string Nonce;
  std::string FromPublicKeyBase64;
  std::string SignatureBase64;
  std::string Payload;
};

struct Block {
  int64_t Height = 0;
  std::string PrevHash;
  std::string Timestamp;
  std::string MerkleRoot;
  // rootOf in load_segments.cpp builds the Merkle root from this list, not from P2PTxs, and gives
  // no root for more than kMaxBlockTxs ids.
  std::vector<std::string> TxIds;
  int64_t TxCount = 0;
  std::string Miner;
  std::string Worker;
  double SubsidyDravo = 0;
  double FeesDravo = 0;
  double TotalRewardDravo = 0;
  double DifficultyBits = 0;
  std::string TargetHex;
  std::string Nonce;
  // The hash as stored. The loader computes its own with computeBlockHash and hands both to the
  // header check; the next block is linked against this stored one.
  std::string Hash;
  std::string ContractID;
  // TxBatch jobs read these through a pointer to the block, so neither the block nor this list may
  // move or change until the batch has been waited for.
  std::vector<P2PTx> P2PTxs;
};

}  // namespace kiv

template <>
struct kiv::json::Schema<kiv::P2PTx> {
  using T = kiv::P2PTx;
  static constexpr auto fields = std::make_tuple(
      field("txId", &T::TxID), field("fromAddress", &T::FromAddress), field("toAddress", &T::ToAddress),
      field("symbol", &T::Symbol), field("amount", &T::Amount), field("feeDravo", &T::FeeDravo),
      field("timestamp", &T::Timestamp), field("nonce", &T::Nonce),
      field("fromPublicKeyBase64", &T::FromPublicKeyBase64), field("signatureBase64", &T::SignatureBase64),
      field("payload", &T::Payload, Omit::Empty));
};

template <>
struct kiv::json::Schema<kiv::Block> {
  using T = kiv::Block;
  // lineIsExact compares a stored line with the encoding these entries give, so changing a key or
  // an Omit flag can make lines written earlier count as inexact.
  static constexpr auto fields = std::make_tuple(
      field("height", &T::Height), field("prevHash", &T::PrevHash), field("timestamp", &T::Timestamp),
      field("merkleRoot", &T::MerkleRoot), field("txIds", &T::TxIds), field("txCount", &T::TxCount),
      field("miner", &T::Miner), field("worker", &T::Worker, Omit::Empty),
      field("subsidyDravo", &T::SubsidyDravo), field("feesDravo", &T::FeesDravo),
      field("totalRewardDravo", &T::TotalRewardDravo), field("difficultyBits", &T::DifficultyBits),
      field("targetHex", &T::TargetHex, Omit::Empty), field("nonce", &T::Nonce), field("hash", &T::Hash),
      field("contractId", &T::ContractID, Omit::Empty), field("p2pTxs", &T::P2PTxs, Omit::Empty));
};
