#include "driver/mining_events.hpp"

#include <chrono>

#include "driver/catalogue.hpp"
#include "driver/output.hpp"

namespace kiv::driver {

DriverEvents::DriverEvents(bool json, bool noHub, MiningState& state, ChainStore& chain, NodeLink& node, EmitFn emit,
                           WriteFn write, WriteFn writeErr)
    : json_(json), noHub_(noHub), state_(state), chain_(chain), node_(node), emit_(std::move(emit)),
      write_(std::move(write)), writeErr_(std::move(writeErr)) {}

void DriverEvents::emit(const json::SortedObject& ev) {
  if (emit_) emit_(ev);
  else emitJSON(ev);
}

void DriverEvents::fallbackStatus() {
  if (json_) emit(fallbackStatusEvent(node_.PeerCount(), chain_.height(), fallbackReason_));
}

void DriverEvents::leftHub(const Error& cause) {
  fallbackReason_ = fallbackReason(cause);
  if (json_) return;  // the fall-back event carries the reason
  std::string line = leftHubLine(std::chrono::system_clock::now(), cause);
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

void DriverEvents::backWithHub() {
  if (json_) return;  // the hashrate events show the mode
  std::string line = backWithHubLine(std::chrono::system_clock::now());
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

void DriverEvents::hubBehind(int64_t hubHeight, int64_t localHeight, std::chrono::milliseconds window) {
  if (json_) return;  // the hashrate events show the mode
  std::string line = hubBehindLine(std::chrono::system_clock::now(), hubHeight, localHeight,
                                   std::chrono::duration_cast<std::chrono::seconds>(window));
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

void DriverEvents::hubStatus(const WorkJob& job) {
  if (!json_) return;
  HubStatusInfo s;
  s.networkHealthPct = job.NetworkHealthPct;
  s.poolOriginDravo = job.PoolOriginDravo;
  s.poolRemainingDravo = job.PoolRemainingDravo;
  s.poolPaidDravo = job.PoolPaidDravo;
  s.weeklyBudgetDravo = job.WeeklyBudgetDravo;
  s.baseSubsidyDravo = job.BaseSubsidyDravo;
  s.minerFeeSharePct = job.MinerFeeSharePct;
  s.difficulty = job.Difficulty;
  s.difficultyBits = job.DifficultyBits;
  s.halvingPeriodYears = job.HalvingPeriodYears;
  s.pendingFeesDravo = job.PendingFeesDravo;
  s.mempoolCount = node_.MempoolCount() + job.MempoolCount;
  s.chainHeight = chain_.height();
  s.chainVerified = chain_.isVerified();
  s.peers = node_.PeerCount();
  emit(hubStatusEvent(s));
}

void DriverEvents::hubBlock(const SubmitResp& r) {
  if (!json_) return;  // a block accepted by the hub writes no console line
  HubBlockInfo b;
  b.blockHeight = r.BlockHeight;
  b.blockHash = r.BlockHash;
  b.txCount = r.TxCount;
  b.yourShareDravo = r.YourShareDravo;
  b.subsidyDravo = r.SubsidyDravo;
  b.feesDravo = r.FeesDravo;
  b.earnedSession = state_.readTallies().earnedSession;
  b.newBalance = r.NewBalance;
  b.acceptedBlocks = r.AcceptedBlocks;
  b.networkHealthPct = r.NetworkHealthPct;
  b.poolOriginDravo = r.PoolOriginDravo;
  b.poolRemainingDravo = r.PoolRemainingDravo;
  b.poolPaidDravo = r.PoolPaidDravo;
  b.difficultyBits = r.DifficultyBits;
  b.chainHeight = chain_.height();
  b.chainVerified = chain_.isVerified();
  b.peers = node_.PeerCount();
  emit(hubBlockEvent(b));
}

void DriverEvents::sealedBlock(const Block& blk) {
  if (json_) {
    auto t = state_.readTallies();
    SealedBlockInfo s;
    s.earnedSession = t.earnedSession;
    s.acceptedBlocks = t.acceptedBlocks;
    s.chainHeight = chain_.height();
    s.chainVerified = chain_.isVerified();
    s.peers = node_.PeerCount();
    s.noHub = noHub_;
    emit(sealedBlockEvent(blk, s));
    return;
  }
  if (quiet_) return;
  std::string line = sealedBlockLine(std::chrono::system_clock::now(), blk, node_.PeerCount());
  if (write_) write_(line);
  else writeStdout(line);
}

void DriverEvents::waitingForGenesis(const std::string& genesisHash) {
  if (json_) {
    emit(waitingForGenesisEvent(genesisHash, node_.PeerCount()));
    return;
  }
  std::string line = waitingForGenesisLine(std::chrono::system_clock::now(), genesisHash);
  if (write_) write_(line);
  else writeStdout(line);
}

void DriverEvents::blockNotStored(int64_t height, const Error& err) {
  if (json_) {
    emit(errorEvent(blockNotStoredMessage(height, err)));
    return;
  }
  std::string line = blockNotStoredLine(std::chrono::system_clock::now(), height, err);
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

void DriverEvents::hubBlockRefused(int64_t height, const Error& err) {
  const std::string msg = hubBlockRefusedMessage(height, err);
  if (json_) {
    emit(errorEvent(msg));
    return;
  }
  std::string line = hubWarningLine(std::chrono::system_clock::now(), msg);
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

void DriverEvents::hubParted(int64_t commonHeight, int64_t hubHeight, int64_t localHeight, bool following) {
  HubPartingInfo p;
  p.commonHeight = commonHeight;
  p.hubHeight = hubHeight;
  p.localHeight = localHeight;
  p.following = following;
  p.dataDir = dataDir_;
  if (json_) {
    emit(hubPartedEvent(p));
    return;
  }
  std::string line = hubWarningLine(std::chrono::system_clock::now(), hubPartedMessage(p));
  if (writeErr_) writeErr_(line);
  else writeStderr(line);
}

}  // namespace kiv::driver
