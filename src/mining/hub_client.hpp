// The hub's records and the three requests the node makes of it: a job, a solution and
// pages of the hub's chain.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chain_state.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/record.hpp"
#include "ledger/records.hpp"
#include "net/http_client.hpp"
#include "mining/node_link.hpp"

namespace kiv {

class ChainStore;

struct WorkJob {
  bool OK = false;
  std::string Error;
  int64_t Proto = 0;
  std::string JobID;
  std::string Address;
  std::string Worker;
  std::string Challenge;
  int64_t Height = 0;
  std::string PrevHash;
  std::vector<std::string> TxIds;
  int64_t TxCount = 0;
  std::string MerkleRoot;
  std::string HeaderPrefix;
  double PendingFeesDravo = 0;
  double SubsidyDravo = 0;
  double TotalRewardDravo = 0;
  int64_t MempoolCount = 0;
  int64_t Difficulty = 0;
  double DifficultyBits = 0;
  std::string TargetPrefix;
  std::string TargetHex;
  double RewardDravo = 0;
  double PoolOriginDravo = 0;
  double PoolRemainingDravo = 0;
  double PoolPaidDravo = 0;
  double WeeklyBudgetDravo = 0;
  int64_t HalvingPeriodYears = 0;
  std::string ExpiresAt;
  int64_t NetworkHealthPct = 0;
  int64_t ChainHeight = 0;
  int64_t MinerFeeSharePct = 0;
  double BaseSubsidyDravo = 0;
  int64_t TargetBlockSec = 0;
};

struct SubmitReq {
  std::string JobID;
  std::string Address;
  std::string Worker;
  std::string Nonce;
  std::string Hash;
  std::string ClientVersion;
  std::string OS;
  std::string Arch;
  double Hashrate = 0;
  int64_t Proto = 0;
};

struct SubmitResp {
  bool OK = false;
  std::string Error;
  std::string Code;
  int64_t RetryAfter = 0;
  std::string TxID;
  int64_t BlockHeight = 0;
  std::string BlockHash;
  std::string MerkleRoot;
  int64_t TxCount = 0;
  double SubsidyDravo = 0;
  double FeesDravo = 0;
  double RewardDravo = 0;
  double YourShareDravo = 0;
  int64_t RecipientsCount = 0;
  int64_t MinerFeeSharePct = 0;
  double BaseSubsidyDravo = 0;
  double TotalRewardDravo = 0;
  double NewBalance = 0;
  int64_t AcceptedBlocks = 0;
  double TotalMinedDravo = 0;
  double TotalFeesEarnedDravo = 0;
  int64_t NetworkHealthPct = 0;
  double PoolOriginDravo = 0;
  double PoolRemainingDravo = 0;
  double PoolPaidDravo = 0;
  double WeeklyBudgetDravo = 0;
  int64_t Difficulty = 0;
  double DifficultyBits = 0;
  int64_t HalvingPeriodYears = 0;
  std::optional<kiv::Block> Block;
  std::optional<WorkJob> NextJob;
};

struct ChainBlocksResp {
  bool OK = false;
  std::string Error;
  int64_t TotalBlocks = 0;
  int64_t HeadHeight = 0;
  std::string HeadHash;
  int64_t MempoolCount = 0;
  double PendingFeesDravo = 0;
  std::vector<kiv::Block> Blocks;
};

// The build's operating system and processor names, as sent in a submission.
extern const char* const kBuildOS;    // "linux"
extern const char* const kBuildArch;  // "amd64", "arm64", ...

// Answer limits: a longer answer is cut and then fails to decode.
inline constexpr size_t kWorkAnswerLimit = 1 << 20;
inline constexpr size_t kSubmitAnswerLimit = 2 << 20;
inline constexpr size_t kChainAnswerLimit = 8 << 20;
inline constexpr int64_t kChainPageLimit = 100;

// Asks the hub for a job. Errors: transport errors unchanged, "bad work json (HTTP %d)",
// the hub's `error` text, or "work HTTP %d".
Result<WorkJob> fetchWork(const Context& ctx, HttpClient& client, std::string_view baseURL,
                          std::string_view address, std::string_view worker);

struct SubmitResult {
  std::optional<SubmitResp> resp;  // the decoded answer (whatever decoded), none without one
  int status = 0;                  // 0 when no answer arrived
  Status err;                      // none only for status 200 with ok true
};
// Sends a solution. Errors: transport errors unchanged, the hub's `error` text, or
// "submit HTTP %d"; the answer and status come back with the error.
SubmitResult submitWork(const Context& ctx, HttpClient& client, std::string_view baseURL, const SubmitReq& req);

// What the last page of a synchronisation showed of the hub's chain.
struct HubHeadView {
  int64_t headHeight = -1;  // -1 until a page came back
  std::string headHash;
};

// Copies the hub's chain into the chain page by page from the next local height (each block
// submitted as the hub's: the node relays what was stored). *hubAnswered (when given) is set
// true as soon as a page came back with status 200 and ok true, even if the store then
// refused a block of it; *head (when given) receives that page's head. Errors: transport
// errors unchanged, "chain sync HTTP %d", the JSON reader's error, the hub's `error` text,
// or the store's refusal. onPage (when given) is told the local height and the hub's after
// each page taken, on the calling thread.
using HubSyncPageFn = std::function<void(int64_t height, int64_t hubHeight)>;
Status syncFromServer(ChainState& chain, const Context& ctx, HttpClient& client, std::string_view baseURL,
                      bool* hubAnswered = nullptr, HubHeadView* head = nullptr, const HubSyncPageFn& onPage = {});

// The hub's blocks from height `from` on, one page (at most `limit` blocks, up to 100),
// with the hub's head in *head when given.
Result<std::vector<Block>> fetchHubBlocks(const Context& ctx, HttpClient& client, std::string_view baseURL,
                                          int64_t from, int64_t limit, HubHeadView* head = nullptr);

// ---- pieces of the requests, public for tests ----
// URL query component escaping: space as "+", bytes other than letters, digits and
// "-_.~" as "%XX" with upper-case hex.
std::string queryEscape(std::string_view s);
// The base URL without its trailing "/" characters.
std::string_view trimBaseURL(std::string_view baseURL);
std::string workURL(std::string_view baseURL, std::string_view address, std::string_view worker);

}  // namespace kiv

template <>
struct kiv::json::Schema<kiv::WorkJob> {
  using T = kiv::WorkJob;
  static constexpr auto fields = std::make_tuple(
      field("ok", &T::OK), field("error", &T::Error), field("proto", &T::Proto), field("jobId", &T::JobID),
      field("address", &T::Address), field("worker", &T::Worker), field("challenge", &T::Challenge),
      field("height", &T::Height), field("prevHash", &T::PrevHash), field("txIds", &T::TxIds),
      field("txCount", &T::TxCount), field("merkleRoot", &T::MerkleRoot), field("headerPrefix", &T::HeaderPrefix),
      field("pendingFeesDravo", &T::PendingFeesDravo), field("subsidyDravo", &T::SubsidyDravo),
      field("totalRewardDravo", &T::TotalRewardDravo), field("mempoolCount", &T::MempoolCount),
      field("difficulty", &T::Difficulty), field("difficultyBits", &T::DifficultyBits),
      field("targetPrefix", &T::TargetPrefix), field("targetHex", &T::TargetHex),
      field("rewardDravo", &T::RewardDravo), field("poolOriginDravo", &T::PoolOriginDravo),
      field("poolRemainingDravo", &T::PoolRemainingDravo), field("poolPaidDravo", &T::PoolPaidDravo),
      field("weeklyBudgetDravo", &T::WeeklyBudgetDravo), field("halvingPeriodYears", &T::HalvingPeriodYears),
      field("expiresAt", &T::ExpiresAt), field("networkHealthPct", &T::NetworkHealthPct),
      field("chainHeight", &T::ChainHeight), field("minerFeeSharePct", &T::MinerFeeSharePct),
      field("baseSubsidyDravo", &T::BaseSubsidyDravo), field("targetBlockSec", &T::TargetBlockSec));
};

template <>
struct kiv::json::Schema<kiv::SubmitReq> {
  using T = kiv::SubmitReq;
  static constexpr auto fields = std::make_tuple(
      field("jobId", &T::JobID), field("address", &T::Address), field("worker", &T::Worker),
      field("nonce", &T::Nonce), field("hash", &T::Hash), field("clientVersion", &T::ClientVersion),
      field("os", &T::OS), field("arch", &T::Arch), field("hashrate", &T::Hashrate), field("proto", &T::Proto));
};

template <>
struct kiv::json::Schema<kiv::SubmitResp> {
  using T = kiv::SubmitResp;
  static constexpr auto fields = std::make_tuple(
      field("ok", &T::OK), field("error", &T::Error), field("code", &T::Code), field("retryAfter", &T::RetryAfter),
      field("txId", &T::TxID), field("blockHeight", &T::BlockHeight), field("blockHash", &T::BlockHash),
      field("merkleRoot", &T::MerkleRoot), field("txCount", &T::TxCount), field("subsidyDravo", &T::SubsidyDravo),
      field("feesDravo", &T::FeesDravo), field("rewardDravo", &T::RewardDravo),
      field("yourShareDravo", &T::YourShareDravo), field("recipientsCount", &T::RecipientsCount),
      field("minerFeeSharePct", &T::MinerFeeSharePct), field("baseSubsidyDravo", &T::BaseSubsidyDravo),
      field("totalRewardDravo", &T::TotalRewardDravo), field("newBalance", &T::NewBalance),
      field("acceptedBlocks", &T::AcceptedBlocks), field("totalMinedDravo", &T::TotalMinedDravo),
      field("totalFeesEarnedDravo", &T::TotalFeesEarnedDravo), field("networkHealthPct", &T::NetworkHealthPct),
      field("poolOriginDravo", &T::PoolOriginDravo), field("poolRemainingDravo", &T::PoolRemainingDravo),
      field("poolPaidDravo", &T::PoolPaidDravo), field("weeklyBudgetDravo", &T::WeeklyBudgetDravo),
      field("difficulty", &T::Difficulty), field("difficultyBits", &T::DifficultyBits),
      field("halvingPeriodYears", &T::HalvingPeriodYears), field("block", &T::Block, Omit::Empty),
      field("nextJob", &T::NextJob, Omit::Empty));
};

template <>
struct kiv::json::Schema<kiv::ChainBlocksResp> {
  using T = kiv::ChainBlocksResp;
  static constexpr auto fields = std::make_tuple(
      field("ok", &T::OK), field("error", &T::Error), field("totalBlocks", &T::TotalBlocks),
      field("headHeight", &T::HeadHeight), field("headHash", &T::HeadHash), field("mempoolCount", &T::MempoolCount),
      field("pendingFeesDravo", &T::PendingFeesDravo), field("blocks", &T::Blocks));
};
