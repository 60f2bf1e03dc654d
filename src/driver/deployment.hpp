// The deployment values of this network: where an unconfigured node looks for its hub
// and its first peers, and which genesis block it expects. There is no public network
// yet, so the hub and the seeds are names under the reserved ".example" domain: they
// never resolve, and a node that is not pointed at a real hub fails safely.
#pragma once

#include <string>

namespace kiv::driver {

inline constexpr const char* kDefaultHubURL = "https://hub.kivchain.example";
inline constexpr const char* kDefaultSeeds = "seed1.kivchain.example:3090,seed2.kivchain.example:3090";

// The defaults the command line shows and uses.
struct Deployment {
  std::string hubURL = kDefaultHubURL;
  std::string seeds = kDefaultSeeds;
  std::string genesisHash;  // 64 lowercase hex digits
};

// This network's values; the genesis hash is that of the ledger's built-in genesis block.
Deployment networkDeployment();

}  // namespace kiv::driver
