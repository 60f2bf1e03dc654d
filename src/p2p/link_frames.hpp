// The frames only nodes of this kind send each other, on a link that agreed on the
// node-link protocol; a peer that speaks only the standard frames is never sent one, and
// one that sends them is ignored as for any unknown type. They carry a block too large for
// a standard frame as its header and transfer ids, the receiver taking the transfers it
// holds from its mempool and asking for the rest:
//   "block_head"     block: the block without its transfers ("p2pTxs" left out)
//   "get_block_txs"  hash: the block; ids: the transfer ids wanted, in the block's order
//   "block_txs"      hash: the block; txs: transfers of it, in the order asked for (several
//                    frames when they do not fit one; none at all when the sender does not
//                    hold the block)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/record.hpp"
#include "ledger/records.hpp"

namespace kiv {

inline constexpr std::string_view kBlockHeadFrame = "block_head";
inline constexpr std::string_view kGetBlockTxsFrame = "get_block_txs";
inline constexpr std::string_view kBlockTxsFrame = "block_txs";

inline bool isLinkFrameType(std::string_view t) {
  return t == kBlockHeadFrame || t == kGetBlockTxsFrame || t == kBlockTxsFrame;
}

struct LinkFrame {
  std::string Type;
  std::optional<kiv::Block> Block;
  std::string Hash;
  std::vector<std::string> Ids;
  std::vector<kiv::P2PTx> Txs;
};

}  // namespace kiv

template <>
struct kiv::json::Schema<kiv::LinkFrame> {
  using T = kiv::LinkFrame;
  static constexpr auto fields =
      std::make_tuple(field("type", &T::Type), field("block", &T::Block, Omit::Empty), field("hash", &T::Hash, Omit::Empty),
                      field("ids", &T::Ids, Omit::Empty), field("txs", &T::Txs, Omit::Empty));
};

namespace kiv {

inline Result<LinkFrame> decodeLinkFrame(std::string_view text) {
  auto r = json::decode<LinkFrame>(text);
  if (!r) return Error::wrap("invalid JSON frame: ", r.error());
  return std::move(r).value();
}

}  // namespace kiv
