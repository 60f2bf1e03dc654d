/*
 * Turns the last segment of a request path into a JSON answer about one transfer or one block. The
 * segment's form is checked before the chain store is asked, so malformed input ends in a refusal
 * and a well-formed key that matches nothing ends in not found. Transfers fall back from the chain
 * to the mempool, while blocks come from the chain alone. A record that fails to encode ends in an
 * internal error instead of a partial answer.
 */
#include "bridge/lookups.hpp"

#include <algorithm>
#include <cctype>

#include "bridge/answers.hpp"
#include "bridge/query.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"

namespace kiv::bridge {

namespace {

// The segment after the route's prefix ("/tx/", "/block/").
std::string lastSegment(const http::Request& req) { return req.path.substr(req.path.find('/', 1) + 1); }

// The cast to unsigned char matters: std::isxdigit is undefined for negative values, which a plain
// char above 127 can give.
bool isHexId(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The block itself counts: height 100 under head 104 gives 5, and the head block gives 1. The head
// is read after the block, so a head now below it gives 0, not a negative count.
int64_t confirmations(int64_t height, int64_t head) { return head >= height ? head - height + 1 : 0; }

}  // namespace

http::Response lookupTx(P2PNode& node, const http::Request& req) {
  const std::string raw = lastSegment(req);
  if (!isHexId(raw)) return refusal("transfer id must be 64 hexadecimal digits");
  const std::string id = lowered(raw);
  json::SortedObject o;
  o.set("ok", true).set("txId", id);
  ChainStore& chain = node.chain();
  // The chain is asked first, so a transfer found in both places is reported as confirmed.
  if (auto b = chain.blockWithTx(id)) {
    auto carried = std::find_if(b->P2PTxs.begin(), b->P2PTxs.end(), [&](const P2PTx& t) { return t.TxID == id; });
    std::string tx = "null";  // a block may list a transfer's id without carrying it
    if (carried != b->P2PTxs.end()) {
      auto e = json::encode(*carried);
      if (!e) return internalError();
      tx = std::move(e.value());
    }
    o.set("state", "confirmed")
        .set("height", b->Height)
        .set("blockHash", b->Hash)
        .set("timestamp", b->Timestamp)
        .set("confirmations", confirmations(b->Height, chain.height()))
        .setRaw("tx", std::move(tx));
    return jsonAnswer(200, o, kJSON);
  }
  if (auto t = node.MempoolTx(id)) {
    auto e = json::encode(*t);
    if (!e) return internalError();
    o.set("state", "mempool").setRaw("tx", std::move(e.value()));
    return jsonAnswer(200, o, kJSON);
  }
  return notFound("transfer " + id + " not found");
}

http::Response lookupBlock(P2PNode& node, const http::Request& req) {
  const std::string key = lastSegment(req);
  ChainStore& chain = node.chain();
  std::optional<int64_t> height;
  // Tested before the decimal form, so 64 decimal digits are taken as a hash, not as a height.
  if (isHexId(key)) {
    height = chain.heightOf(key);
  } else if (!key.empty() && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    height = parseDecimalInt(key);
    if (!height) return notFound("block " + key + " not found");  // past any height a chain can reach
  } else {
    return refusal("block must be given by its hash (64 hexadecimal digits) or its height");
  }
  std::vector<Block> page;
  if (height) page = chain.getBlocks(*height, 1);
  // An unknown hash leaves the page empty, which ends the test before the empty height is
  // dereferenced.
  if (page.empty() || page.front().Height != *height) return notFound("block " + key + " not found");
  auto e = json::encode(page.front());
  if (!e) return internalError();
  json::SortedObject o;
  o.set("ok", true)
      .set("height", *height)
      .set("confirmations", confirmations(*height, chain.height()))
      .setRaw("block", std::move(e.value()));
  return jsonAnswer(200, o, kJSON);
}

}  // namespace kiv::bridge
