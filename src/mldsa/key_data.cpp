// A key's precomputation: the matrix expanded from rho on the multi-lane SHAKE128, t1
// scaled and transformed, and tr; and the cache that keeps it.
#include "mldsa/key_data.hpp"

#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "keccak/keccak.hpp"

namespace kiv::mldsa {
namespace {

constexpr size_t kBlock = keccak::kShake128Rate;
constexpr size_t kFirstBlocks = 5;  // 840 bytes: 280 candidates for 256 coefficients

// Every polynomial of the matrix: entry (r, s) comes from SHAKE128(rho || s || r), three
// bytes a candidate, the top bit of the third dropped, kept when below q.
void expandMatrix(const uint8_t* rho, int32_t (*A)[kL][kN], const keccak::Permuter* lanes) {
  constexpr int kPolys = kK * kL;
  for (int first = 0; first < kPolys; first += keccak::kMaxLanes) {
    const unsigned n = kPolys - first < static_cast<int>(keccak::kMaxLanes) ? kPolys - first : keccak::kMaxLanes;
    uint8_t seeds[keccak::kMaxLanes][34];
    const uint8_t* in[keccak::kMaxLanes];
    alignas(64) uint8_t buf[keccak::kMaxLanes][kFirstBlocks * kBlock];
    uint8_t* out[keccak::kMaxLanes];
    int32_t* poly[keccak::kMaxLanes];
    int have[keccak::kMaxLanes] = {};
    for (unsigned i = 0; i < n; ++i) {
      const int r = (first + static_cast<int>(i)) / kL, s = (first + static_cast<int>(i)) % kL;
      std::memcpy(seeds[i], rho, 32);
      seeds[i][32] = static_cast<uint8_t>(s);
      seeds[i][33] = static_cast<uint8_t>(r);
      in[i] = seeds[i];
      out[i] = buf[i];
      poly[i] = A[r][s];
    }
    keccak::LaneSponge sponge(kBlock, keccak::kShakeDomain, n, lanes);
    sponge.absorb(in, 34);
    size_t len = kFirstBlocks * kBlock;
    for (;;) {
      sponge.squeeze(out, len);
      bool done = true;
      for (unsigned i = 0; i < n; ++i) {
        const uint8_t* p = buf[i];
        for (size_t b = 0; b + 3 <= len && have[i] < kN; b += 3) {
          const int32_t v = p[b] | p[b + 1] << 8 | (p[b + 2] & 0x7F) << 16;
          if (v < kQ) poly[i][have[i]++] = v;
        }
        done &= have[i] == kN;
      }
      if (done) break;
      len = kBlock;  // rarely: one more block for every lane
    }
  }
}

void decodeT1(const uint8_t* p, int32_t* t) {
  for (int i = 0; i < kN; i += 4, p += 5) {
    t[i] = (p[0] | p[1] << 8) & 0x3FF;
    t[i + 1] = (p[1] >> 2 | p[2] << 6) & 0x3FF;
    t[i + 2] = (p[2] >> 4 | p[3] << 4) & 0x3FF;
    t[i + 3] = (p[3] >> 6 | p[4] << 2) & 0x3FF;
  }
}

int32_t canonical(int32_t x) {
  x %= kQ;
  return x + ((x >> 31) & kQ);
}

class Cache {
 public:
  std::shared_ptr<const KeyData> find(const uint8_t* pk, size_t h, const Kernel& k) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = map_.find(h);
    if (it == map_.end()) return nullptr;
    for (const auto& e : it->second)
      if (e->kernel == &k && std::memcmp(e->pk, pk, kPublicKeyLen) == 0) return e;
    return nullptr;
  }
  void put(size_t h, std::shared_ptr<const KeyData> e) {
    std::lock_guard<std::mutex> lk(mu_);
    if (capacity_ == 0) return;
    for (const auto& o : map_[h])
      if (o->kernel == e->kernel && std::memcmp(o->pk, e->pk, kPublicKeyLen) == 0) return;  // another thread was first
    while (order_.size() >= capacity_) evictOldest();
    map_[h].push_back(e);
    order_.push_back({h, e.get()});
  }
  void setCapacity(size_t n) {
    std::lock_guard<std::mutex> lk(mu_);
    capacity_ = n;
    while (order_.size() > capacity_) evictOldest();
  }
  size_t capacity() {
    std::lock_guard<std::mutex> lk(mu_);
    return capacity_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu_);
    return order_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(mu_);
    map_.clear();
    order_.clear();
  }

 private:
  void evictOldest() {
    const auto [h, p] = order_.front();
    order_.pop_front();
    auto it = map_.find(h);
    if (it == map_.end()) return;
    auto& v = it->second;
    for (size_t i = 0; i < v.size(); ++i)
      if (v[i].get() == p) {
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(i));
        break;
      }
    if (v.empty()) map_.erase(it);
  }
  std::mutex mu_;
  std::unordered_map<size_t, std::vector<std::shared_ptr<const KeyData>>> map_;
  std::deque<std::pair<size_t, const KeyData*>> order_;  // oldest first
  size_t capacity_ = 256;
};

Cache& cache() {
  static Cache c;
  return c;
}

}  // namespace

std::shared_ptr<const KeyData> makeKeyData(const uint8_t* pk, const Kernel& k) {
  auto d = std::make_shared<KeyData>();
  std::memcpy(d->pk, pk, kPublicKeyLen);
  d->kernel = &k;
  keccak::shake256(pk, kPublicKeyLen, d->tr, sizeof d->tr);
  expandMatrix(pk, d->A, keccak::permuterFor(k.keccak));
  if (k.order != nullptr) {
    int32_t tmp[kN];
    for (auto& row : d->A)
      for (auto& poly : row) {
        for (int i = 0; i < kN; ++i) tmp[i] = poly[k.order[i]];
        std::memcpy(poly, tmp, sizeof tmp);
      }
  }
  for (int i = 0; i < kK; ++i) {
    decodeT1(pk + 32 + i * kT1PolyBytes, d->t1[i]);
    for (int j = 0; j < kN; ++j) d->t1[i][j] <<= kD;
    k.ntt(d->t1[i]);
    for (int j = 0; j < kN; ++j) d->t1[i][j] = canonical(d->t1[i][j]);
  }
  return d;
}

std::shared_ptr<const KeyData> cachedKeyData(const uint8_t* pk, const Kernel& k) {
  const size_t h = std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(pk), kPublicKeyLen));
  if (auto e = cache().find(pk, h, k)) return e;
  auto e = makeKeyData(pk, k);
  cache().put(h, e);
  return e;
}

void setCacheCapacity(size_t keys) { cache().setCapacity(keys); }
size_t cacheCapacity() { return cache().capacity(); }
size_t cachedKeys() { return cache().size(); }
void clearCache() { cache().clear(); }

}  // namespace kiv::mldsa
