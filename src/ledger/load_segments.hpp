// The pieces of a chain load that run on the pool: a window of whole lines is cut into
// segments, and each segment's lines are decoded, hashed and linked to each other, the
// transfers of its blocks handed to the pool as they are decoded. What a segment cannot
// decide alone (its first line's link, the outcome of its transfer checks) is kept for
// the walk in file order.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "ledger/ledger_internal.hpp"

namespace kiv::ledger_detail {

// The longest line taken, with its line feed.
constexpr size_t kMaxLoadLine = 8 * 1024 * 1024;

Error lineTooLong();

// One non-blank line of a window.
struct LoadRec {
  enum Kind : uint8_t { kOk, kDecode, kTooLong, kHeader };
  Kind kind = kOk;
  bool unterminated = false;
  bool canonical = false;
  bool linked = false;  // its link to the line before was checked in its segment
  uint32_t len = 0;
  size_t txPos = SIZE_MAX;  // its place in the segment's transfer checks
  uint64_t offset = 0;
  uint64_t sum = 0;
  double work = 0;
  int64_t height = 0;
  uint8_t hash[32] = {};
  std::vector<uint64_t> txKeys;  // its transfer ids, for the id index
  Status err;
  // Kept for the walk: a block with transfers (to check them), the first block of a
  // segment (to link it) with its computed root and hash.
  std::unique_ptr<Block> block;
  std::string root, hashHex;
};

struct LoadSegment {
  size_t begin = 0, end = 0;  // in the window
  std::vector<LoadRec> recs;
  // The transfer checks of its blocks; after recs, so that it waits for them before the
  // blocks go.
  std::unique_ptr<TxBatch> txs;
};

// What the decoding of every segment shares.
struct DecodeContext {
  const std::string* genesis = nullptr;
  double minFee = 0;
  VerifyPool* pool = nullptr;
  std::shared_ptr<KeyCache> keys;
  std::atomic<int64_t>* checked = nullptr;  // blocks with transfers checked, for the progress report
};

// Decodes seg's lines of buf (which starts at file offset base). A segment stops at its
// first line that fails.
void decodeSegment(const char* buf, uint64_t base, LoadSegment& seg, const DecodeContext& ctx);

// Cuts [0, n) into about `parts` pieces that end after a line feed.
std::vector<LoadSegment> cutSegments(const char* buf, size_t n, size_t parts);

// Whether raw (its trimmed text t) is the exact line the node writes for b.
bool lineIsExact(std::string_view raw, std::string_view t, const Block& b);

}  // namespace kiv::ledger_detail
