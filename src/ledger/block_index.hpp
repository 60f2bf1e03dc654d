// What the chain store keeps in memory for every block: enough to link, weigh and find
// it, and to tell whether the line read back from the file is the one it wrote.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::ledger_detail {

struct IndexEntry {
  uint8_t hash[32];   // the block hash
  uint64_t offset;    // of the line in chain.jsonl
  uint64_t sum;       // lineSum of the line's bytes
  double work;        // blockWork
  uint32_t len;       // of the line without its line feed
  uint32_t canonical; // 1 when the line is exactly the block's compact JSON
};

// A checksum of a line's bytes (not for adversaries: it finds lines changed by accident
// or by hand behind the node's back).
uint64_t lineSum(std::string_view s);

// 64 lowercase hex digits to bytes; false when s is not that.
bool hashFromHex(std::string_view s, uint8_t out[32]);
std::string hashToHex(const uint8_t h[32]);

// A list that grows in fixed chunks: no element is ever moved, so growing costs the same
// at any length.
template <class T, size_t kChunkBits = 16>
class ChunkedList {
 public:
  static constexpr size_t kChunk = size_t(1) << kChunkBits;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  const T& operator[](size_t i) const { return chunks_[i >> kChunkBits][i & (kChunk - 1)]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }
  void push_back(const T& v) {
    if ((size_ >> kChunkBits) == chunks_.size()) chunks_.push_back(std::make_unique<T[]>(kChunk));
    (*this)[size_++] = v;
  }
  // Drops the elements from n on; whole chunks past the end are freed.
  void truncate(size_t n) {
    if (n >= size_) return;
    size_ = n;
    size_t keep = (n + kChunk - 1) >> kChunkBits;
    while (chunks_.size() > keep) chunks_.pop_back();
  }
  void clear() { truncate(0); }
  size_t bytes() const { return chunks_.size() * kChunk * sizeof(T); }

 private:
  std::vector<std::unique_ptr<T[]>> chunks_;
  size_t size_ = 0;
};

}  // namespace kiv::ledger_detail
