// Every event and every console line the node writes, in one place. Events are built
// here and written with emitJSON; console lines are built here and written with one
// write each. All of them are English whatever the interface language; only the
// wizard's prompt and refusal (at the end of this file) are translated.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/json_object.hpp"
#include "ledger/records.hpp"

namespace kiv::driver {

// ---- error messages (error event in JSON mode, standard error otherwise) ----
inline constexpr const char* kInvalidAddress = "invalid kiv address";
inline constexpr const char* kAddressRequired = "wallet address is required";
// The wizard's input ended before an address was given.
inline constexpr const char* kNoAddressGiven = "no wallet address given";
std::string chainStoreErrorMessage(const Error& err);  // "chain store error: ..."

// ---- mode names of the "p2pMode" key ----
const char* readyMode(bool noHub);                     // "autonomous" | "hybrid"
const char* hashrateMode(bool noHub, bool fallback);   // "p2p-only" | "autonomous" | "hybrid"
const char* sealedBlockMode(bool noHub);               // "p2p-only" | "autonomous"

// ---- events ----
json::SortedObject errorEvent(std::string_view message);

struct ReadyInfo {
  std::string address;
  std::string worker;
  int64_t threads = 0;
  int64_t peers = 0;
  bool noHub = false;
  int64_t finalityDepth = 0;
  int64_t chainHeight = -1;
  bool chainVerified = false;
};
json::SortedObject readyEvent(const ReadyInfo& r);

// The hub became unreachable and the loop mines on its own; reason (fallbackReason) is
// left out when empty.
json::SortedObject fallbackStatusEvent(int64_t peers, int64_t chainHeight, std::string_view reason = {});

// The word for why the miner left the hub, from the failure's code (or its causes'):
// "refused", "unresolvable", "tls-certificate", "timeout", "http-status", "bad-url",
// "hub-chain-parted", or "other".
const char* fallbackReason(const Error& cause);

// The chain is empty and its genesis block (not the built-in one) must come from a peer.
json::SortedObject waitingForGenesisEvent(std::string_view genesisHash, int64_t peers);
// "cannot store block #%d: %v": a sealed or hub-accepted block the chain store could not write.
std::string blockNotStoredMessage(int64_t height, const Error& err);
// A block the hub accepted that does not fit this node's chain (the chain rules refused it).
std::string hubBlockRefusedMessage(int64_t height, const Error& err);

// The hub's chain parted from this node's: the last common block, both heads, and what the
// node does about it (follows the hub, or keeps its own chain).
struct HubPartingInfo {
  int64_t commonHeight = -1;
  int64_t hubHeight = -1;
  int64_t localHeight = -1;
  bool following = false;
  std::string dataDir;  // named in the command, empty when unknown
};
std::string hubPartedMessage(const HubPartingInfo& p);
// {"type":"hub_parted", "message", "commonHeight", "hubHeight", "localHeight", "following"}
json::SortedObject hubPartedEvent(const HubPartingInfo& p);

// One per hybrid search, from the hub's job and the local state.
struct HubStatusInfo {
  int64_t networkHealthPct = 0;
  double poolOriginDravo = 0;
  double poolRemainingDravo = 0;
  double poolPaidDravo = 0;
  double weeklyBudgetDravo = 0;
  double baseSubsidyDravo = 0;
  int64_t minerFeeSharePct = 0;
  int64_t difficulty = 0;
  double difficultyBits = 0;
  int64_t halvingPeriodYears = 0;
  double pendingFeesDravo = 0;
  int64_t mempoolCount = 0;  // local plus the hub's
  int64_t chainHeight = -1;
  bool chainVerified = false;
  int64_t peers = 0;
};
json::SortedObject hubStatusEvent(const HubStatusInfo& s);

// A solution the hub accepted, from its answer and the tallies after their update.
struct HubBlockInfo {
  int64_t blockHeight = 0;
  std::string blockHash;
  int64_t txCount = 0;
  double yourShareDravo = 0;
  double subsidyDravo = 0;
  double feesDravo = 0;
  double earnedSession = 0;
  double newBalance = 0;
  int64_t acceptedBlocks = 0;
  int64_t networkHealthPct = 0;
  double poolOriginDravo = 0;
  double poolRemainingDravo = 0;
  double poolPaidDravo = 0;
  double difficultyBits = 0;
  int64_t chainHeight = -1;
  bool chainVerified = false;
  int64_t peers = 0;
};
json::SortedObject hubBlockEvent(const HubBlockInfo& b);

// A block this node sealed, appended and broadcast.
struct SealedBlockInfo {
  double earnedSession = 0;
  int64_t acceptedBlocks = 0;
  int64_t chainHeight = -1;
  bool chainVerified = false;
  int64_t peers = 0;
  bool noHub = false;
};
json::SortedObject sealedBlockEvent(const Block& b, const SealedBlockInfo& s);

// The status ticker's report, every 2 seconds in JSON mode.
struct HashrateInfo {
  double hps = 0;  // already rounded
  int64_t uptimeSec = 0;
  bool haveEarnings = false;
  double earnedSession = 0;
  double balanceDravo = 0;
  int64_t acceptedBlocks = 0;
  int64_t chainHeight = -1;
  bool chainVerified = false;
  int64_t mempoolCount = 0;
  int64_t peers = 0;
  std::string mode;
  int64_t banned = 0;
  int64_t verifiedTxs = 0;
  int64_t finalityDepth = 0;
  // This session's solutions: stored here or accepted by the hub, and the others.
  int64_t sessionAccepted = 0;
  int64_t sessionRefused = 0;
};
json::SortedObject hashrateEvent(const HashrateInfo& h);

// ---- console lines (each ends with a line feed) ----
std::string versionLine();                                    // stdout, both modes
std::string chainStoreErrorLine(const Error& err);            // stderr, console mode
std::string p2pInitErrorLine(const Error& err);               // stderr, both modes
std::string p2pStartErrorLine(const Error& err);              // stderr, both modes
// The bridge API could not listen (the node runs on without it): the message of the
// error event in JSON mode, and the line on standard error in console mode.
std::string bridgeStartErrorMessage(const Error& err);
std::string bridgeStartErrorLine(const Error& err);
std::string bridgeExposedLine(std::string_view addr);          // stderr, both modes
std::string seedBanner(std::string_view peerID, std::string_view listen, int64_t height);  // stdout
std::string invalidAddressLine();                             // stderr, console mode
std::string minerBanner(std::string_view address, int64_t threads, std::string_view worker);  // stdout
std::string p2pLogLine(WallTime t, std::string_view message);  // stdout, console mode
// A warning of the node the operator should act on: stderr in console mode (the error
// event carries the message in JSON mode).
std::string p2pWarningLine(WallTime t, std::string_view message);
std::string sealedBlockLine(WallTime t, const Block& b, int64_t peers);  // stdout, console mode
std::string waitingForGenesisLine(WallTime t, std::string_view genesisHash);  // stdout, console mode
std::string blockNotStoredLine(WallTime t, int64_t height, const Error& err);  // stderr, console mode
std::string hubWarningLine(WallTime t, std::string_view message);  // stderr, console mode: "[hub] warning: "
// "loading chain: %d of %d blocks checked (%.0f blocks/s)" (total -1: "of" part left out).
// The periodic status line: hash rate, height, this session's accepted and refused blocks,
// peers and mode.
std::string minerStatusLine(WallTime t, const HashrateInfo& h);  // stderr, console mode
// Leaving the hub, with the cause; and coming back to it.
std::string leftHubLine(WallTime t, const Error& cause);   // stderr, console mode
std::string backWithHubLine(WallTime t);                  // stderr, console mode
// The hub answers again, behind this node's chain: mining alone a while longer.
std::string hubBehindLine(WallTime t, int64_t hubHeight, int64_t localHeight, std::chrono::seconds window);  // stderr, console mode
std::string loadProgressLine(int64_t checked, int64_t total, double blocksPerSecond);  // stderr, console mode

// A long sync from several peers or from the hub, every few seconds while it runs: the
// last height adopted of the height synced to, the rate since it began, the time left at
// that rate, and the peers it syncs from (or the hub).
struct SyncLineInfo {
  int64_t height = -1;
  int64_t target = -1;
  double blocksPerSecond = 0;
  int64_t peers = 0;
  bool fromHub = false;
};
std::string syncProgressLine(WallTime t, const SyncLineInfo& s);  // stderr, console mode
// The sync that was told of ended: at its target, or short of it (no peer left to ask, or
// the hub stopped answering).
std::string syncEndLine(WallTime t, const SyncLineInfo& s, std::chrono::seconds took);  // stderr, console mode
// "42s", "3m05s", "2h07m".
std::string durationText(int64_t seconds);

// ---- the first-run wizard ----
std::string wizardBanner();  // an empty line, then the banner
std::string wizardPrompt(std::string_view lang);   // no line feed
std::string wizardRefusal(std::string_view lang);  // with its line feed
std::string noAddressGivenLines();  // stderr: a line feed, then kNoAddressGiven

}  // namespace kiv::driver
