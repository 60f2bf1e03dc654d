// Round trips of every record with a JSON form: whatever decodes must encode, decode back
// to the same record and encode to the same bytes again.
#pragma once

#include "driver/settings.hpp"
#include "common.hpp"
#include "ledger/records.hpp"
#include "mining/hub_client.hpp"
#include "p2p/frame.hpp"
#include "p2p/p2p.hpp"

namespace kiv::fuzz {

// Every record decoded from the same text: keys match without regard to case and unknown
// keys are ignored, so one text exercises several records at once.
inline Finding roundtripTarget(std::string_view in) {
  Finding f;
  auto one = [&](Finding g) {
    if (!f) f = std::move(g);
  };
  one(roundTrip<P2PTx>(in, "P2PTx"));
  one(roundTrip<Block>(in, "Block"));
  one(roundTrip<P2PFrame>(in, "P2PFrame"));
  one(roundTrip<WorkJob>(in, "WorkJob"));
  one(roundTrip<SubmitReq>(in, "SubmitReq"));
  one(roundTrip<SubmitResp>(in, "SubmitResp"));
  one(roundTrip<ChainBlocksResp>(in, "ChainBlocksResp"));
  one(roundTrip<driver::Config>(in, "Config"));
  one(roundTrip<BanRecord>(in, "BanRecord"));
  one(roundTrip<PeerInfo>(in, "PeerInfo"));
  return f;
}

}  // namespace kiv::fuzz
