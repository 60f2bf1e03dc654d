#include "driver/catalogue.hpp"

#include <algorithm>
#include <cmath>

#include "core/error.hpp"
#include "core/version.hpp"
#include "ledger/ledger.hpp"

namespace kiv::driver {

std::string chainStoreErrorMessage(const Error& err) { return "chain store error: " + err.message(); }

const char* readyMode(bool noHub) { return noHub ? "autonomous" : "hybrid"; }
const char* hashrateMode(bool noHub, bool fallback) {
  return noHub ? "p2p-only" : fallback ? "autonomous" : "hybrid";
}
const char* sealedBlockMode(bool noHub) { return noHub ? "p2p-only" : "autonomous"; }

json::SortedObject errorEvent(std::string_view message) {
  json::SortedObject o;
  o.set("type", "error").set("message", std::string(message));
  return o;
}

json::SortedObject readyEvent(const ReadyInfo& r) {
  json::SortedObject o;
  o.set("type", "ready")
      .set("version", kSoftwareVersion)
      .set("address", r.address)
      .set("worker", r.worker)
      .set("threads", r.threads)
      .set("p2pProto", kP2PProto)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("p2pPeers", r.peers)
      .set("p2pMode", readyMode(r.noHub))
      .set("finalityDepth", r.finalityDepth)
      .set("chainHeight", r.chainHeight)
      .set("chainVerified", r.chainVerified);
  return o;
}

json::SortedObject fallbackStatusEvent(int64_t peers, int64_t chainHeight, std::string_view reason) {
  json::SortedObject o;
  o.set("type", "status")
      .set("state", "mining")
      .set("message", "Autonomous P2P mode active")
      .set("p2pMode", "autonomous")
      .set("p2pPeers", peers)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("chainHeight", chainHeight);
  if (!reason.empty()) o.set("reason", std::string(reason));
  return o;
}

const char* fallbackReason(const Error& cause) {
  for (const Error* e = &cause; e; e = e->cause()) {
    switch (e->code()) {
      case ErrorCode::ConnectionRefused: return "refused";
      case ErrorCode::NameUnresolved: return "unresolvable";
      case ErrorCode::TlsCertificate: return "tls-certificate";
      case ErrorCode::TimedOut: return "timeout";
      case ErrorCode::HttpStatus: return "http-status";
      case ErrorCode::BadUrl: return "bad-url";
      case ErrorCode::ChainParted: return "hub-chain-parted";
      default: break;
    }
  }
  return "other";
}

namespace {
std::string waitingForGenesisText(std::string_view genesisHash) {
  return "empty chain: waiting for a peer to supply genesis block " + std::string(genesisHash);
}
}  // namespace

json::SortedObject waitingForGenesisEvent(std::string_view genesisHash, int64_t peers) {
  json::SortedObject o;
  o.set("type", "status")
      .set("state", "waiting")
      .set("message", waitingForGenesisText(genesisHash))
      .set("genesisHash", std::string(genesisHash))
      .set("p2pPeers", peers)
      .set("chainHeight", static_cast<int64_t>(-1));
  return o;
}

std::string blockNotStoredMessage(int64_t height, const Error& err) {
  return strf("cannot store block #%lld: %s", static_cast<long long>(height), err.message().c_str());
}

std::string hubBlockRefusedMessage(int64_t height, const Error& err) {
  return strf("block #%lld accepted by the hub does not fit this node's chain and is neither kept nor relayed: %s",
              static_cast<long long>(height), err.message().c_str());
}

std::string hubPartedMessage(const HubPartingInfo& p) {
  const long long n = p.commonHeight;
  if (n < 0)
    return strf("the hub's chain shares no block with this node's, not even the genesis block (hub head #%lld): it "
                "serves another network; this node mines alone. Check --hub and --genesis-hash",
                static_cast<long long>(p.hubHeight));
  std::string cmd = p.dataDir.empty() ? strf("kiv-chain truncate --to %lld", n)
                                      : strf("kiv-chain truncate --data-dir %s --to %lld", p.dataDir.c_str(), n);
  std::string head = strf("the hub's chain parted from this node's at height %lld (the last block both hold; hub head #%lld, "
                          "local head #%lld)",
                          n, static_cast<long long>(p.hubHeight), static_cast<long long>(p.localHeight));
  if (p.following)
    return head + strf(": this node mines for the hub and follows it, cutting its chain back to block #%lld and taking "
                       "the hub's blocks (the same as \"%s\" by hand); peers still on the old branch keep it until "
                       "their operators do the same",
                       n, cmd.c_str());
  return head + strf(": this node keeps its own chain (--no-follow-hub) and mines alone until the hub's chain extends "
                     "it again. To follow the hub instead, stop the node, run \"%s\" and start it again",
                     cmd.c_str());
}

json::SortedObject hubPartedEvent(const HubPartingInfo& p) {
  json::SortedObject o;
  o.set("type", "hub_parted")
      .set("message", hubPartedMessage(p))
      .set("commonHeight", p.commonHeight)
      .set("hubHeight", p.hubHeight)
      .set("localHeight", p.localHeight)
      .set("following", p.following);
  return o;
}

json::SortedObject hubStatusEvent(const HubStatusInfo& s) {
  json::SortedObject o;
  o.set("type", "status")
      .set("state", "mining")
      .set("message", "")
      .set("networkHealthPct", s.networkHealthPct)
      .set("poolOriginDravo", s.poolOriginDravo)
      .set("poolRemainingDravo", s.poolRemainingDravo)
      .set("poolPaidDravo", s.poolPaidDravo)
      .set("weeklyBudgetDravo", s.weeklyBudgetDravo)
      .set("baseSubsidyDravo", s.baseSubsidyDravo)
      .set("minerFeeSharePct", s.minerFeeSharePct)
      .set("difficulty", s.difficulty)
      .set("difficultyBits", s.difficultyBits)
      .set("halvingPeriodYears", s.halvingPeriodYears)
      .set("chainHeight", s.chainHeight)
      .set("chainVerified", s.chainVerified)
      .set("mempoolCount", s.mempoolCount)
      .set("pendingFeesDravo", s.pendingFeesDravo)
      .set("p2pPeers", s.peers)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("p2pMode", "hybrid");
  return o;
}

json::SortedObject hubBlockEvent(const HubBlockInfo& b) {
  json::SortedObject o;
  o.set("type", "block")
      .set("blockHeight", b.blockHeight)
      .set("blockHash", b.blockHash)
      .set("txCount", b.txCount)
      .set("rewardDravo", b.yourShareDravo)
      .set("subsidyDravo", b.subsidyDravo)
      .set("feesEarnedDravo", b.feesDravo)
      .set("earnedSession", b.earnedSession)
      .set("newBalance", b.newBalance)
      .set("acceptedBlocks", b.acceptedBlocks)
      .set("networkHealthPct", b.networkHealthPct)
      .set("poolOriginDravo", b.poolOriginDravo)
      .set("poolRemainingDravo", b.poolRemainingDravo)
      .set("poolPaidDravo", b.poolPaidDravo)
      .set("difficultyBits", b.difficultyBits)
      .set("chainHeight", b.chainHeight)
      .set("chainVerified", b.chainVerified)
      .set("p2pPeers", b.peers)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("p2pMode", "hybrid");
  return o;
}

json::SortedObject sealedBlockEvent(const Block& b, const SealedBlockInfo& s) {
  json::SortedObject o;
  o.set("type", "block")
      .set("blockHeight", b.Height)
      .set("blockHash", b.Hash)
      .set("txCount", b.TxCount)
      .set("rewardDravo", b.TotalRewardDravo)
      .set("subsidyDravo", b.SubsidyDravo)
      .set("feesEarnedDravo", b.FeesDravo)
      .set("earnedSession", s.earnedSession)
      .set("acceptedBlocks", s.acceptedBlocks)
      .set("difficultyBits", b.DifficultyBits)
      .set("chainHeight", s.chainHeight)
      .set("chainVerified", s.chainVerified)
      .set("p2pPeers", s.peers)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("p2pMode", sealedBlockMode(s.noHub));
  return o;
}

json::SortedObject hashrateEvent(const HashrateInfo& h) {
  json::SortedObject o;
  o.set("type", "hashrate")
      .set("hps", h.hps)
      .set("uptimeSec", h.uptimeSec)
      .set("haveEarnings", h.haveEarnings)
      .set("earnedSession", h.earnedSession)
      .set("balanceDravo", h.balanceDravo)
      .set("acceptedBlocks", h.acceptedBlocks)
      .set("chainHeight", h.chainHeight)
      .set("chainVerified", h.chainVerified)
      .set("mempoolCount", h.mempoolCount)
      .set("p2pPeers", h.peers)
      .set("p2pTransport", kKeyExchange)
      .set("pqSigAlg", kSigAlg)
      .set("p2pMode", h.mode)
      .set("p2pBanned", h.banned)
      .set("p2pVerifiedTxs", h.verifiedTxs)
      .set("finalityDepth", h.finalityDepth);
  return o;
}

std::string versionLine() {
  return strf("kiv node %s (p2p=%s tls=%s sig=%s pow=SHA3-256)\n", kSoftwareVersion, kP2PProto, kKeyExchange,
              kSigAlg);
}

std::string chainStoreErrorLine(const Error& err) { return chainStoreErrorMessage(err) + "\n"; }
std::string p2pInitErrorLine(const Error& err) { return "p2p init error: " + err.message() + "\n"; }
std::string p2pStartErrorLine(const Error& err) { return "p2p start error: " + err.message() + "\n"; }

std::string bridgeStartErrorMessage(const Error& err) { return "bridge API not started: " + err.message(); }
std::string bridgeStartErrorLine(const Error& err) { return bridgeStartErrorMessage(err) + "\n"; }
std::string bridgeExposedLine(std::string_view addr) {
  return "warning: the bridge API listens on " + std::string(addr) +
         ", which is not a loopback address: any host that reaches it can post transfers and blocks\n";
}

std::string seedBanner(std::string_view peerID, std::string_view listen, int64_t height) {
  return strf("kiv node v%s seed started | peerId=%.*s | listen=%.*s | tls=%s | sig=%s | height=%lld\n",
              kSoftwareVersion, static_cast<int>(peerID.size()), peerID.data(), static_cast<int>(listen.size()),
              listen.data(), kKeyExchange, kSigAlg, static_cast<long long>(height));
}

std::string invalidAddressLine() { return std::string(kInvalidAddress) + "\n"; }

std::string minerBanner(std::string_view address, int64_t threads, std::string_view worker) {
  return strf("kiv node v%s | %.*s | P2P: %s + %s | threads=%lld | worker=%.*s\n", kSoftwareVersion,
              static_cast<int>(address.size()), address.data(), kKeyExchange, kSigAlg,
              static_cast<long long>(threads), static_cast<int>(worker.size()), worker.data());
}

std::string p2pLogLine(WallTime t, std::string_view message) {
  return "[" + localClock(t) + "] [p2p] " + std::string(message) + "\n";
}

std::string p2pWarningLine(WallTime t, std::string_view message) {
  return "[" + localClock(t) + "] [p2p] warning: " + std::string(message) + "\n";
}

std::string sealedBlockLine(WallTime t, const Block& b, int64_t peers) {
  std::string head = b.Hash.substr(0, 16);
  return strf("[%s] [p2p-block] #%lld sealed (%lld txs) | hash=%s... | peers=%lld\n", localClock(t).c_str(),
              static_cast<long long>(b.Height), static_cast<long long>(b.TxCount), head.c_str(),
              static_cast<long long>(peers));
}

std::string waitingForGenesisLine(WallTime t, std::string_view genesisHash) {
  return "[" + localClock(t) + "] [p2p] " + waitingForGenesisText(genesisHash) + "\n";
}

std::string blockNotStoredLine(WallTime t, int64_t height, const Error& err) {
  return "[" + localClock(t) + "] " + blockNotStoredMessage(height, err) + "\n";
}

std::string hubWarningLine(WallTime t, std::string_view message) {
  return "[" + localClock(t) + "] [hub] warning: " + std::string(message) + "\n";
}

namespace {
std::string rateText(double hps) {
  if (hps >= 1e9) return strf("%.2f GH/s", hps / 1e9);
  if (hps >= 1e6) return strf("%.2f MH/s", hps / 1e6);
  if (hps >= 1e3) return strf("%.2f kH/s", hps / 1e3);
  return strf("%.0f H/s", hps);
}
}  // namespace

std::string minerStatusLine(WallTime t, const HashrateInfo& h) {
  return strf("[%s] [status] %s | height=%lld | accepted=%lld refused=%lld | peers=%lld | mode=%s\n",
              localClock(t).c_str(), rateText(h.hps).c_str(), static_cast<long long>(h.chainHeight),
              static_cast<long long>(h.sessionAccepted), static_cast<long long>(h.sessionRefused),
              static_cast<long long>(h.peers), h.mode.c_str());
}

std::string leftHubLine(WallTime t, const Error& cause) {
  return "[" + localClock(t) + "] [hub] mining alone (" + fallbackReason(cause) + "): " + cause.message() + "\n";
}

std::string hubBehindLine(WallTime t, int64_t hubHeight, int64_t localHeight, std::chrono::seconds window) {
  return strf("[%s] [hub] the hub answers again, but its chain is behind this node's (hub at #%lld, here #%lld): "
              "mining alone for up to %s while it catches up\n",
              localClock(t).c_str(), static_cast<long long>(hubHeight), static_cast<long long>(localHeight),
              durationText(window.count()).c_str());
}

std::string backWithHubLine(WallTime t) { return "[" + localClock(t) + "] [hub] the hub answers again: mining with it\n"; }

std::string durationText(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  if (seconds < 60) return strf("%llds", static_cast<long long>(seconds));
  if (seconds < 3600) return strf("%lldm%02llds", static_cast<long long>(seconds / 60), static_cast<long long>(seconds % 60));
  return strf("%lldh%02lldm", static_cast<long long>(seconds / 3600), static_cast<long long>(seconds / 60 % 60));
}

std::string syncProgressLine(WallTime t, const SyncLineInfo& s) {
  const int64_t left = std::max<int64_t>(0, s.target - s.height);
  // Floored, so that 100% is only said once the target is reached.
  const int64_t pct = s.target > 0 ? std::max<int64_t>(0, s.height) * 100 / s.target : 0;
  std::string eta = s.blocksPerSecond > 0
                        ? durationText(static_cast<int64_t>(std::ceil(static_cast<double>(left) / s.blocksPerSecond))) + " left"
                        : "time left not known yet";
  std::string from = s.fromHub ? "from the hub" : strf("peers=%lld", static_cast<long long>(s.peers));
  return strf("[%s] [sync] height %lld of %lld (%lld%%) | %.0f blocks/s | %s | %s\n", localClock(t).c_str(),
              static_cast<long long>(s.height), static_cast<long long>(s.target), static_cast<long long>(pct),
              s.blocksPerSecond, eta.c_str(), from.c_str());
}

std::string syncEndLine(WallTime t, const SyncLineInfo& s, std::chrono::seconds took) {
  if (s.height >= s.target)
    return strf("[%s] [sync] done: height %lld in %s\n", localClock(t).c_str(), static_cast<long long>(s.height),
                durationText(took.count()).c_str());
  return strf("[%s] [sync] stopped at height %lld of %lld after %s: %s\n", localClock(t).c_str(),
              static_cast<long long>(s.height), static_cast<long long>(s.target), durationText(took.count()).c_str(),
              s.fromHub ? "the hub stopped answering" : "no peer left to sync from");
}

std::string loadProgressLine(int64_t checked, int64_t total, double blocksPerSecond) {
  std::string of = total >= 0 ? strf(" of %lld", static_cast<long long>(total)) : "";
  return strf("loading chain: %lld%s blocks checked (%.0f blocks/s)\n", static_cast<long long>(checked), of.c_str(),
              blocksPerSecond);
}

std::string wizardBanner() {
  return strf("\nkiv node v%s (PQ P2P: %s + %s + SHA3-256)\n", kSoftwareVersion, kKeyExchange, kSigAlg);
}

std::string wizardPrompt(std::string_view lang) {
  return lang == "ru" ? "Адрес кошелька (kiv...): " : "Wallet address (kiv...): ";
}

std::string wizardRefusal(std::string_view lang) {
  return lang == "ru" ? "Некорректный адрес. Нужен адрес формата kiv...\n"
                      : "Invalid address. Expected kiv... address.\n";
}

std::string noAddressGivenLines() { return std::string("\n") + kNoAddressGiven + "\n"; }

}  // namespace kiv::driver
