/*
 * Turns a window of chain-file bytes into one record per non-blank line, so that segments can be
 * worked on side by side. cutSegments places the cuts right after line feeds; decodeSegment then
 * parses, hashes and links one segment's blocks and starts their transfer checks in a batch that
 * the segment owns. Only the previous block's height and hash pass from line to line, so a
 * segment's first block stays unlinked and keeps its computed root and hash.
 */
#include "ledger/load_segments.hpp"

#include <algorithm>
#include <cstring>

#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/block_index.hpp"
#include "ledger/id_index.hpp"

namespace kiv::ledger_detail {

// The figure in the text is kMaxLoadLine written out, so the two change together.
Error lineTooLong() { return Error("chain.jsonl: line too long (limit 8388608 bytes with its line feed)"); }

bool lineIsExact(std::string_view raw, std::string_view t, const Block& b) {
  // Spaces or a carriage return around the text already make a line inexact; the sizes show that
  // without encoding the block.
  if (raw.size() != t.size()) return false;
  for (const auto& tx : b.P2PTxs)
    if (tx.TxID.empty()) return false;  // filled in memory: the file line differs
  return json::encodesTo(b, t);
}

namespace {

const std::string& emptyRoot() {
  static const std::string r = computeMerkleRoot({});
  return r;
}

// The Merkle root the block's ids give; none for more ids than a block may hold (the
// count fails first).
std::string rootOf(const Block& b) {
  if (b.TxIds.empty()) return emptyRoot();
  if (b.TxIds.size() > static_cast<size_t>(kMaxBlockTxs)) return "";
  return computeMerkleRoot(b.TxIds);
}

}  // namespace

void decodeSegment(const char* buf, uint64_t base, LoadSegment& seg, const DecodeContext& ctx) {
  const std::string& genesis = *ctx.genesis;
  size_t pos = seg.begin;
  Block prev;  // only its height and hash are read
  bool havePrev = false;
  while (pos < seg.end) {
    const char* nl = static_cast<const char*>(std::memchr(buf + pos, '\n', seg.end - pos));
    size_t lineEnd = nl ? static_cast<size_t>(nl - buf) : seg.end;
    size_t len = lineEnd - pos;
    // len leaves out the line feed: 8388607 bytes plus the feed just fit, 8388608 are refused.
    if (len >= kMaxLoadLine) {
      LoadRec r;
      r.kind = LoadRec::kTooLong;
      r.offset = base + pos;
      seg.recs.push_back(std::move(r));
      return;
    }
    std::string_view raw(buf + pos, len);
    std::string_view t = raw;
    if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    t = trimSpace(t);
    size_t next = lineEnd + 1;
    if (t.empty()) {
      pos = next;
      continue;
    }
    LoadRec& r = seg.recs.emplace_back();
    r.offset = base + pos;
    r.len = static_cast<uint32_t>(len);
    r.unterminated = nl == nullptr;
    pos = next;
    auto dec = json::decode<Block>(t);
    if (!dec) {
      r.kind = LoadRec::kDecode;
      r.err = dec.error();
      return;
    }
    Block& b = *dec;
    std::string root = rootOf(b);
    std::string hash = computeBlockHash(b);
    if (havePrev) {
      if (auto st = verifyBlockHeaderWith(b, &prev, genesis, root, hash); !st.ok()) {
        r.kind = LoadRec::kHeader;
        r.err = std::move(st);
        r.height = b.Height;
        return;
      }
      r.linked = true;
    }
    r.height = b.Height;
    hashFromHex(b.Hash, r.hash);
    r.work = blockWork(&b);
    r.sum = lineSum(raw);
    r.canonical = lineIsExact(raw, t, b);
    r.txKeys = txKeysOf(b);
    // Copied now, since b may be moved into r.block further down.
    prev.Height = b.Height;
    prev.Hash = b.Hash;
    havePrev = true;
    // The transfers of a block that may pass are checked from now on; the first of a
    // segment is linked only by the walk, its own rules are known here.
    bool checkTxs = !b.P2PTxs.empty() && (r.linked || !failsOwnRules(b, root, hash));
    if (!r.linked) {
      r.root = std::move(root);
      r.hashHex = std::move(hash);
    }
    // The batch keeps a pointer to the block while its jobs run, and recs may reallocate as it
    // grows, so the block gets its own heap allocation.
    if (!r.linked || !b.P2PTxs.empty()) r.block = std::make_unique<Block>(std::move(b));
    if (checkTxs) {
      if (!seg.txs) {
        seg.txs = std::make_unique<TxBatch>(ctx.pool, ctx.minFee, ctx.keys);
        if (ctx.checked) seg.txs->countCheckedInto(ctx.checked);
      }
      r.txPos = seg.txs->add(*r.block);
    }
  }
}

std::vector<LoadSegment> cutSegments(const char* buf, size_t n, size_t parts) {
  std::vector<LoadSegment> segs;
  size_t at = 0;
  for (size_t i = 1; i <= parts && at < n; ++i) {
    // With n = 10 and 3 parts the targets are 3, 6 and 10: the last piece takes the remainder. at
    // + 1 keeps the cut moving when a long line has already passed the next target.
    size_t want = i == parts ? n : std::max(at + 1, n / parts * i);
    if (want < n) {
      // Starting one byte early leaves a target that already follows a line feed where it is.
      const char* nl = static_cast<const char*>(std::memchr(buf + want - 1, '\n', n - (want - 1)));
      want = nl ? static_cast<size_t>(nl - buf) + 1 : n;
    }
    if (want <= at) continue;
    LoadSegment s;
    s.begin = at;
    s.end = want;
    segs.push_back(std::move(s));
    at = want;
  }
  return segs;
}

}  // namespace kiv::ledger_detail
