// Blocks by hash and by the transfers they hold, through the id index.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "ledger/chain_store_impl.hpp"

namespace kiv {

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool holdsTx(const Block& b, const std::string& id) {
  if (std::find(b.TxIds.begin(), b.TxIds.end(), id) != b.TxIds.end()) return true;
  return std::any_of(b.P2PTxs.begin(), b.P2PTxs.end(), [&](const P2PTx& t) { return t.TxID == id; });
}

}  // namespace

std::optional<int64_t> ChainStore::heightOf(std::string_view blockHash) const {
  auto key = ledger_detail::idKey(blockHash);
  uint8_t want[32];
  if (!key || !ledger_detail::hashFromHex(lowered(blockHash), want)) return std::nullopt;
  std::shared_lock<std::shared_mutex> lk(impl_->mu);
  const int64_t height = impl_->heightNow();
  for (int64_t h : impl_->blockIds.find(*key))
    if (h <= height && std::memcmp(impl_->index[static_cast<size_t>(h)].hash, want, 32) == 0) return h;
  return std::nullopt;
}

std::optional<Block> ChainStore::blockWithTx(std::string_view txId) const {
  auto key = ledger_detail::idKey(txId);
  if (!key) return std::nullopt;
  const std::string id = lowered(txId);
  std::vector<int64_t> heights;
  {
    std::shared_lock<std::shared_mutex> lk(impl_->mu);
    heights = impl_->txIds.find(*key);
  }
  // A height may have been filed for a block a branch replaced since: the block there now
  // decides.
  std::sort(heights.begin(), heights.end());
  heights.erase(std::unique(heights.begin(), heights.end()), heights.end());
  for (int64_t h : heights) {
    auto page = getBlocks(h, 1);
    if (!page.empty() && holdsTx(page.front(), id)) return std::move(page.front());
  }
  return std::nullopt;
}

}  // namespace kiv
