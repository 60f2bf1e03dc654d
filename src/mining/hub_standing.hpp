// Where the hub's chain stands against the local chain, where the two parted, and the way
// onto the hub's chain for a miner that follows its hub.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "chain/chain_state.hpp"
#include "net/http_client.hpp"

namespace kiv {

class ChainStore;

enum class HubStanding {
  Ahead,   // the hub's head is above the local head: its pages tell whether they extend it
  Level,   // the hub's head is the local head
  Behind,  // the hub's head is a block of the local chain below the local head
  Parted,  // the local block at the hub's head height is another one
};

// The hub's head (height and hash) against the local chain, read from the store only.
HubStanding standingOf(const ChainStore& store, int64_t hubHeight, std::string_view hubHash);

// The highest height at which the hub and the store hold the same block, below
// `differsAt`, a height at which the two are known to differ (or the hub has no block).
// A binary search over single-block pages of the hub; -1 when they share no block.
Result<int64_t> lastCommonBlock(const Context& ctx, HttpClient& client, std::string_view hubURL,
                                const ChainStore& store, int64_t differsAt);

// Puts the store onto the hub's chain above the common block: takes the hub's blocks above
// it (at most maxBlocks, in pages), cuts the local chain back to the common block (below
// the finality checkpoint as well) and adopts them through the chain, which relays them. The hub's
// blocks are read before anything is cut, so a hub that stops answering leaves the chain as
// it was. Returns the number of blocks taken.
Result<int64_t> followHubChain(const Context& ctx, HttpClient& client, std::string_view hubURL, ChainState& chain,
                               int64_t common, int64_t maxBlocks);

}  // namespace kiv
