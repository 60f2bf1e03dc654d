/*
 * Turns block and transfer ids into 64-bit keys and files heights under them in buckets of packed
 * words. txKeysOf gathers a block's keys through idKey, addAll files them under one height, and
 * find scans a single bucket for matches. An entry drops the key's lowest 16 bits, so ids that
 * share their first 12 hex digits return each other's heights.
 */
#include "ledger/id_index.hpp"

#include <algorithm>
#include <limits>

#include "ledger/ledger.hpp"

namespace kiv::ledger_detail {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Checks all 64 characters though only the first 16 enter the key, so a bad last digit still gives
// nullopt.
std::optional<uint64_t> idKey(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  uint64_t k = 0;
  for (size_t i = 0; i < hex.size(); ++i) {
    int d = hexDigit(hex[i]);
    if (d < 0) return std::nullopt;
    if (i < 16) k = (k << 4) | static_cast<uint64_t>(d);
  }
  return k;
}

// Takes the most significant byte first, so that raw bytes and their hex text give the same key.
uint64_t idKey(const uint8_t id[32]) {
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | id[i];
  return k;
}

std::vector<uint64_t> txKeysOf(const Block& b) {
  std::vector<uint64_t> keys;
  if (b.TxIds.empty() && b.P2PTxs.empty()) return keys;
  keys.reserve(b.TxIds.size() + b.P2PTxs.size());
  for (const auto& id : b.TxIds)
    if (auto k = idKey(id)) keys.push_back(*k);
  for (const auto& tx : b.P2PTxs)
    if (auto k = idKey(tx.TxID.empty() ? ComputeID(tx) : tx.TxID)) keys.push_back(*k);
  // unique drops only neighbouring repeats, hence the sort.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

IdIndex::IdIndex() : buckets_(size_t(1) << kBucketBits) {}

void IdIndex::add(uint64_t key, int64_t height) {
  // A height past 32 bits would spill into the key bits above it, so it is dropped without an
  // error.
  if (height < 0 || height > std::numeric_limits<uint32_t>::max()) return;
  auto& b = buckets_[key >> (64 - kBucketBits)];
  // A quarter more room at a time: an index of a long chain holds little unused space.
  if (b.size() == b.capacity()) b.reserve(b.size() + b.size() / 4 + 2);
  // Key 0x1234567890abcdef at height 5 goes to bucket 0x1234 as 0x567890ab00000005.
  const uint64_t mid = (key >> (64 - kBucketBits - 32)) & 0xffffffffu;
  b.push_back(mid << 32 | static_cast<uint64_t>(height));
  ++entries_;
}

void IdIndex::addAll(const std::vector<uint64_t>& keys, int64_t height) {
  for (uint64_t k : keys) add(k, height);
}

std::vector<int64_t> IdIndex::find(uint64_t key) const {
  std::vector<int64_t> out;
  const auto& b = buckets_[key >> (64 - kBucketBits)];
  const uint64_t mid = (key >> (64 - kBucketBits - 32)) & 0xffffffffu;
  for (uint64_t e : b)
    if ((e >> 32) == mid) out.push_back(static_cast<int64_t>(e & 0xffffffffu));
  return out;
}

size_t IdIndex::bytes() const {
  size_t n = buckets_.capacity() * sizeof(buckets_[0]);
  for (const auto& b : buckets_) n += b.capacity() * sizeof(uint64_t);
  return n;
}

}  // namespace kiv::ledger_detail
