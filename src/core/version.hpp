// What this build calls itself and speaks: the software version, the peer protocol, the
// key exchange and signature names shown at start-up, and the hub protocol number. Defined
// once in version.cpp, so that a new version rebuilds that file alone.
#pragma once

namespace kiv {

extern const char* const kSoftwareVersion;  // "1.3.0"
extern const char* const kP2PProto;         // "kiv-p2p/1.2", also the ALPN of peer links
// The ALPN entry this node offers before kP2PProto: a peer that agrees on it is a node of
// this kind and takes the frames only such nodes know. Never in a hello.
extern const char* const kNodeLinkProto;    // "kiv-node-link/1"
extern const char* const kKeyExchange;      // "X25519MLKEM768"
extern const char* const kSigAlg;           // "ML-DSA-65"
extern const int kHubProto;                 // 3

}  // namespace kiv
