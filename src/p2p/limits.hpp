// The node's bounds and time limits, shared by the node, its connections and the tests
// that shorten them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "p2p/address_book.hpp"

namespace kiv {

using SteadyClock = std::chrono::steady_clock;

inline constexpr int kMaxPeers = 48;
inline constexpr size_t kMempoolCapacity = 2000;
inline constexpr int kMaxInboundHandshakes = 256;  // accepted connections before their hello
inline constexpr int kMaxHandshakesPerAddr = 8;    // of those, from one routable address
// Peer slots kept for this node's own dials; dials and their handshakes in flight are
// what that share lacks, and a few more.
inline constexpr int kOutboundSlots = 8;
inline constexpr int kExtraDials = 3;
inline constexpr int kMaxOutboundDials = kOutboundSlots + kExtraDials;
// Answers to pex_resp beyond the one to this node's own request that a peer may send.
inline constexpr int kUnsolicitedPexResps = 2;
inline constexpr size_t kMaxQueuedBytes = 8u << 20;  // a peer's unsent frames
inline constexpr size_t kMaxQueuedFrames = 2000;
// Every peer charges the frames it reads to a bucket of 120 frames refilled at 60 a
// second and bans past it. Frames to a peer are paced by a copy of that bucket kept
// below it, so that a burst of relays does not get this node banned by honest peers.
inline constexpr double kSendBurst = 100;
inline constexpr double kSendPerSecond = 50;
inline constexpr size_t kMaxPexAnswer = 32;
inline constexpr size_t kMaxPexResp = 64;
inline constexpr size_t kMaxPexAddrLen = 128;
inline constexpr int64_t kPageSize = 100;
inline constexpr int64_t kBranchPage = 50;
// A branch of a peer that announces more work, joined to this chain but lighter than it
// over the pages read so far (a few heavy blocks here against many light ones there), is
// kept while its next page is asked for; at most this much of it.
inline constexpr size_t kLighterBranchBlocks = 2000;
inline constexpr size_t kLighterBranchBytes = 16u << 20;
// Pages of a peer's chain asked for ahead while one is checked, and the requests to one
// peer remembered for matching answers.
inline constexpr int kPagesAhead = 3;
// Between peers of this node (they agreed on the node-link protocol): pages of a long sync
// of up to kLinkPageSize blocks, answered in frames of up to kLinkAnswerBytes, and more of
// them asked for ahead, so that one peer's pace is set by bandwidth and CPU rather than by
// its frame budget. A peer that speaks only the standard protocol is asked and answered
// as before.
inline constexpr int64_t kLinkPageSize = 2000;
inline constexpr size_t kLinkAnswerBytes = 4u << 20;
inline constexpr int kLinkPagesAhead = 6;
inline constexpr size_t kMaxAsks = 16;
// A page no request of this node asked for that starts this far above the chain's next
// height is dropped unchecked, a fault of its sender.
inline constexpr int64_t kUnaskedPageSlack = (kPagesAhead + 1) * kPageSize;
// Pages of one peer read in and being checked while an earlier one is adopted.
inline constexpr size_t kPagesQueued = 2;
// Frames read ahead of the frame handler, and the size from which a frame is decoded on
// the pool.
inline constexpr size_t kInboxFrames = 4;
inline constexpr size_t kInboxBytes = 4u << 20;
inline constexpr size_t kDecodeAsideBytes = 64u << 10;
// Frames past the standard size (node links only) read and not yet handled, node-wide: each
// may cost a few times its text while it is decoded and handled.
inline constexpr int kLargeFramesInFlight = 8;
// A hello is a few hundred bytes; a peer that announces more before it is known is not
// given the memory of a full frame.
inline constexpr size_t kMaxHelloBytes = 4096;
// A frame's buffer grows with the bytes that arrived, from this size on.
inline constexpr size_t kReadChunk = 16u << 10;

inline constexpr auto kHandshakeTimeout = std::chrono::seconds(8);
inline constexpr auto kHelloTimeout = std::chrono::seconds(10);
inline constexpr auto kFrameTimeout = std::chrono::seconds(60);
inline constexpr auto kWriteTimeout = std::chrono::seconds(15);
inline constexpr auto kDialTimeout = std::chrono::seconds(6);
inline constexpr auto kDialInterval = std::chrono::seconds(4);
inline constexpr auto kHeartbeatInterval = std::chrono::seconds(15);
// Once its length has arrived, a frame's text must follow within this grace plus its
// length at the minimum rate (and still within the frame's own limit).
inline constexpr auto kFrameGrace = std::chrono::seconds(5);
inline constexpr double kMinFrameBytesPerSecond = 32 * 1024;

// The node's time limits; tests shorten them.
struct Timings {
  SteadyClock::duration handshake = kHandshakeTimeout;
  SteadyClock::duration hello = kHelloTimeout;
  SteadyClock::duration frame = kFrameTimeout;
  SteadyClock::duration write = kWriteTimeout;
  SteadyClock::duration dial = kDialTimeout;
  SteadyClock::duration dialInterval = kDialInterval;
  SteadyClock::duration heartbeat = kHeartbeatInterval;
  SteadyClock::duration frameGrace = kFrameGrace;
  double minFrameBytesPerSecond = kMinFrameBytesPerSecond;
  DialBackoff backoff;
  SteadyClock::duration lasting = std::chrono::seconds(30);  // a dialled connection this long resets its backoff
  SteadyClock::duration rangeStall = std::chrono::seconds(10);  // a range unanswered this long goes to another peer
  // A peer whose range waits this many times the other peers' usual answer time, and at
  // least rangeSlowFloor, loses its ranges to them.
  double rangeSlowFactor = 4;
  SteadyClock::duration rangeSlowFloor = std::chrono::seconds(1);
  SteadyClock::duration alertSpacing = std::chrono::seconds(10);  // between operator warnings
  // A node link that announced a block larger than a standard frame has this long to send
  // the transfers this node lacks; then the block loses its place.
  SteadyClock::duration largeBlockWait = std::chrono::seconds(30);
};

}  // namespace kiv
