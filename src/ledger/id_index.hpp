// Where the chain holds a block hash or a transfer id: a compact table from an id's first
// bytes to heights, 8 bytes an entry, so that lookups by id stay cheap on a long chain
// without a map of full ids in memory. It only points: the block at a height it names may
// no longer be the one it was filed for (a branch replaced it), so readers check the block.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ledger/records.hpp"

namespace kiv::ledger_detail {

// The first 8 bytes of an id (64 hexadecimal digits, either case) as a number; nullopt when
// the text is not such an id.
std::optional<uint64_t> idKey(std::string_view hex);
uint64_t idKey(const uint8_t id[32]);

// The keys under which a block is filed: its transfer ids (listed and carried), once each.
// Ids that are not 64 hexadecimal digits cannot be looked up and are left out.
std::vector<uint64_t> txKeysOf(const Block& b);

class IdIndex {
 public:
  IdIndex();
  void add(uint64_t key, int64_t height);
  void addAll(const std::vector<uint64_t>& keys, int64_t height);
  // The heights filed under key, in the order they were added (a height may repeat).
  std::vector<int64_t> find(uint64_t key) const;
  size_t entries() const { return entries_; }
  size_t bytes() const;

 private:
  // The top bits of a key choose a bucket; an entry keeps the next 32 bits and the height.
  static constexpr int kBucketBits = 16;
  std::vector<std::vector<uint64_t>> buckets_;
  size_t entries_ = 0;
};

}  // namespace kiv::ledger_detail
