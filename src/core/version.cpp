/*
 * Defines the build's identity constants; the included extern declarations give these const
 * objects external linkage.
 */
#include "core/version.hpp"

namespace kiv {

const char* const kSoftwareVersion = "1.3.0";
const char* const kP2PProto = "kiv-p2p/1.2";
const char* const kNodeLinkProto = "kiv-node-link/1";
const char* const kKeyExchange = "X25519MLKEM768";
const char* const kSigAlg = "ML-DSA-65";
const int kHubProto = 3;

}  // namespace kiv
