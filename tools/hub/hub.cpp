/*
 * Keeps one in-memory chain, indexed by height, and answers mining and paging requests on it.
 * handle takes mu_, applies the test failure mode and routes the request: work hands out a job on
 * the current head, and submit rebuilds a block from that job plus the miner's nonce and hash,
 * verifies it, stores it and returns the next job. takeNetworkBlocks moves the same chain forward,
 * or onto a heavier branch, from a node's blocks, and jobs built on the former head then come back
 * as stale. open must finish loading before the hub is shared, since load takes no lock.
 */
#include "hub.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <cstdio>
#include <random>

#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "core/version.hpp"
#include "ledger/ledger.hpp"

namespace kiv::hub {

namespace {

constexpr size_t kMaxJobs = 4096;
// Pages stay well below the 8 MiB a node reads: blocks with signed transfers are large.
constexpr size_t kPageBudget = 4 << 20;
constexpr double kSubsidy = 0.0001;
constexpr double kPoolOrigin = 1000000;
constexpr double kWeeklyBudget = 5000;

struct ModeReq {
  std::string Mode;
  int64_t RetryAfter = 0;
  int64_t DelayMs = 0;
  int64_t Percent = 0;
};

}  // namespace
}  // namespace kiv::hub

// Maps ModeReq to its lower-case JSON keys. A specialization must be declared in a namespace that
// encloses the template, so kiv::hub is closed above and reopened below.
template <>
struct kiv::json::Schema<kiv::hub::ModeReq> {
  using T = kiv::hub::ModeReq;
  static constexpr auto fields =
      std::make_tuple(field("mode", &T::Mode), field("retryAfter", &T::RetryAfter), field("delayMs", &T::DelayMs),
                      field("percent", &T::Percent));
};

namespace kiv::hub {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes form encoding: "a%2Bb+c" becomes "a+b c". A percent sign without two hex digits after it
// is kept as it stands, so "100%" comes back unchanged.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Splits on '&' before decoding, so an encoded %26 inside a value does not end it. Only the first
// '=' divides key from value: "k=a=b" gives "a=b" for k, and a part without '=' becomes a key with
// an empty value.
std::map<std::string, std::string> parseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    size_t eq = part.find('=');
    std::string key = unescape(part.substr(0, eq));
    std::string val = eq == std::string_view::npos ? "" : unescape(part.substr(eq + 1));
    out.emplace(std::move(key), std::move(val));  // the first value of a key counts
  }
  return out;
}

// Succeeds only if the whole string is a number that fits: "12x", "+5", an empty string and an
// overflowing value all give false. After a false return, out is not to be used.
bool parseInt(const std::string& s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

Reply jsonReply(int status, std::string body) { return Reply{status, std::move(body)}; }

// The code is for programs and is left out when empty. A 409 with "stale job" and "stale" has the
// body {"ok":false,"error":"stale job","code":"stale"}.
Reply errorReply(int status, std::string_view error, std::string_view code = "") {
  std::string b = "{\"ok\":false,\"error\":";
  json::appendString(b, error);
  if (!code.empty()) {
    b += ",\"code\":";
    json::appendString(b, code);
  }
  b += "}";
  return jsonReply(status, b);
}

template <class R>
Reply recordReply(const R& r) {
  auto body = json::encode(r);
  if (!body) return errorReply(500, body.error().message());
  return jsonReply(200, std::move(body).value());
}

// Keeps the low 8 bits of each random draw. The shared random_device has no lock of its own; the
// calls come from newJob, which runs with mu_ held.
std::string randomHex(size_t bytes) {
  static std::random_device rd;
  std::vector<uint8_t> b(bytes);
  for (auto& x : b) x = uint8_t(rd());
  return hexEncode(b);
}

Status appendLine(const std::string& path, const Block& b) {
  auto line = json::encode(b);
  if (!line) return line.error();
  // Durable before the block is acknowledged, as the node's own chain file.
  return appendDurably(path, *line + "\n");
}

}  // namespace

Result<std::unique_ptr<Hub>> Hub::open(const HubOptions& opts) {
  // The constructor is private, so make_unique cannot be used here.
  std::unique_ptr<Hub> h(new Hub(opts));
  if (auto st = h->load(); !st.ok()) return st.error();
  return h;
}

Status Hub::load() {
  const Block& genesis = builtinGenesisBlock();
  if (opts_.dataFile.empty()) {
    chain_ = {genesis};
    return {};
  }
  std::ifstream f(opts_.dataFile, std::ios::binary);
  std::string line;
  int64_t n = 0;
  // A file that does not exist fails the stream at once, so the loop is skipped and the genesis
  // step below creates it. Blank lines are passed over and not counted in n, so the line number in
  // an error counts blocks.
  while (f && std::getline(f, line)) {
    std::string_view t = trimSpace(line);
    if (t.empty()) continue;
    ++n;
    auto b = json::decode<Block>(t);
    if (!b) return Error::wrap(strf("%s line %lld: ", opts_.dataFile.c_str(), (long long)n), b.error());
    // Each block is checked against the one before it and the first has no predecessor. One bad
    // line ends the load with an error, and the hub does not start on a shortened chain.
    if (auto st = verifyBlockFull(*b, chain_.empty() ? nullptr : &chain_.back(), genesis.Hash, 0, &verify_); !st.ok())
      return Error::wrap(strf("%s line %lld: ", opts_.dataFile.c_str(), (long long)n), st.error());
    chain_.push_back(std::move(b).value());
  }
  if (chain_.empty()) {
    if (auto st = appendLine(opts_.dataFile, genesis); !st.ok()) return st;
    chain_ = {genesis};
  }
  return {};
}

int64_t Hub::height() {
  std::lock_guard lk(mu_);
  return int64_t(chain_.size()) - 1;
}

// The lock is held for the whole request, so a job, the head it builds on and the counters agree
// with each other. The private methods called from here rely on it and must not lock mu_ again.
Reply Hub::handle(std::string_view method, std::string_view target, std::string_view body) {
  size_t qm = target.find('?');
  std::string_view path = target.substr(0, qm);
  std::string_view query = qm == std::string_view::npos ? std::string_view() : target.substr(qm + 1);

  std::lock_guard lk(mu_);
  const bool api = path == "/api/mining/work" || path == "/api/mining/submit" || path == "/api/chain/blocks";
  if (api) {
    // These three modes answer before the counters are raised, so such requests do not show in the
    // stats. Conflict and TooMany are applied inside submit and are counted.
    if (mode_ == Mode::Unavailable) return errorReply(503, "hub unavailable");
    if (mode_ == Mode::Flaky) {
      static std::mt19937_64 rng{std::random_device{}()};
      // The remainder is 0 to 99, so a percentage of 0 never fails, 100 always does, and 30 fails
      // for the remainders 0 to 29.
      if (int64_t(rng() % 100) < flakyPercent_) return errorReply(503, "hub unavailable");
    }
    if (mode_ == Mode::Garbage) return Reply{200, "<html>this is not json</html>", "text/html"};
  }
  Reply r;
  if (path == "/api/mining/work" && method == "GET") {
    ++workCount_;
    r = work(query);
  } else if (path == "/api/mining/submit" && method == "POST") {
    ++submitCount_;
    r = submit(body);
  } else if (path == "/api/chain/blocks" && method == "GET") {
    ++chainCount_;
    r = chainPage(query);
  } else if (api) {
    r = errorReply(405, "method not allowed");
  } else if (opts_.testRoutes && path == "/test/mode" && method == "POST") {
    // The test routes return here, ahead of the delay below, so a slow hub can still be switched
    // back at once.
    return control(body);
  } else if (opts_.testRoutes && path == "/test/stats" && method == "GET") {
    return stats();
  } else {
    return errorReply(404, "not found");
  }
  // The delay is only noted in the reply. Sleeping here would hold mu_ and stop the other requests
  // too.
  if (mode_ == Mode::Slow) r.delay = std::chrono::milliseconds(slowMs_);
  return r;
}

// Records the job on the current head under a fresh id and returns the miner's copy of it. The
// counter keeps ids unique within a run, and the random part tells them apart across restarts.
WorkJob Hub::newJob(const std::string& address, const std::string& worker) {
  const Block& head = chain_.back();
  Job j;
  j.id = strf("%llu-%s", (unsigned long long)nextJob_++, randomHex(6).c_str());
  j.address = address;
  j.worker = worker;
  j.height = head.Height + 1;
  j.prevHash = head.Hash;
  j.merkleRoot = computeMerkleRoot({});
  j.prefix = headerPrefix(j.height, j.prevHash, j.merkleRoot, j.address);
  j.targetHex = difficultyBitsToTargetHex(opts_.difficultyBits);

  WorkJob w;
  w.OK = true;
  w.Proto = kHubProto;
  w.JobID = j.id;
  w.Address = j.address;
  w.Worker = j.worker;
  w.Challenge = randomHex(16);
  w.Height = j.height;
  w.PrevHash = j.prevHash;
  w.TxCount = 0;
  w.MerkleRoot = j.merkleRoot;
  w.HeaderPrefix = j.prefix;
  w.SubsidyDravo = kSubsidy;
  w.TotalRewardDravo = kSubsidy;
  w.Difficulty = int64_t(opts_.difficultyBits);
  w.DifficultyBits = opts_.difficultyBits;
  // The leading zeros of the target: one that starts with "0000f" gives "0000".
  w.TargetPrefix = j.targetHex.substr(0, j.targetHex.find_first_not_of('0'));
  w.TargetHex = j.targetHex;
  w.RewardDravo = kSubsidy;
  w.PoolOriginDravo = kPoolOrigin;
  w.PoolPaidDravo = poolPaid_;
  w.PoolRemainingDravo = kPoolOrigin - poolPaid_;
  w.WeeklyBudgetDravo = kWeeklyBudget;
  w.HalvingPeriodYears = 4;
  w.ExpiresAt = rfc3339Seconds(std::chrono::system_clock::now() + std::chrono::minutes(2));
  w.NetworkHealthPct = 100;
  w.ChainHeight = head.Height;
  w.MinerFeeSharePct = 100;
  w.BaseSubsidyDravo = kSubsidy;
  w.TargetBlockSec = 10;

  jobs_[j.id] = j;
  jobOrder_.push_back(j.id);
  // jobOrder_ still holds ids of jobs that submit has already erased; erasing such an id again
  // does nothing. The table therefore never holds more jobs than the queue, 4096 at most.
  while (jobOrder_.size() > kMaxJobs) {
    jobs_.erase(jobOrder_.front());
    jobOrder_.pop_front();
  }
  return w;
}

Reply Hub::work(std::string_view query) {
  auto q = parseQuery(query);
  const std::string& address = q["address"];
  if (!matchesPrefixedAddress(address) && !matchesBareAddress(address)) return errorReply(400, "invalid address");
  return recordReply(newJob(address, q["worker"]));
}

Reply Hub::submit(std::string_view body) {
  auto req = json::decode<SubmitReq>(body);
  // The body is decoded before the Conflict and TooMany modes are looked at, so malformed JSON
  // gets a 400 in those modes as well.
  if (!req) return errorReply(400, "bad submit json: " + req.error().message());
  if (mode_ == Mode::Conflict) return errorReply(409, "stale job", "stale");
  if (mode_ == Mode::TooMany) {
    SubmitResp r;
    r.Code = "rate_limited";
    r.RetryAfter = retryAfter_;
    Reply out = recordReply(r);
    out.status = 429;
    return out;
  }
  auto it = jobs_.find(req->JobID);
  if (it == jobs_.end()) return errorReply(404, "unknown job", "unknown_job");
  // A copy, because the table entry is erased below while the job's address and worker are still
  // needed for the next job.
  Job job = it->second;
  const Block& head = chain_.back();
  // Comparing hashes, not heights, also catches a head replaced by another block of the same
  // height.
  if (job.prevHash != head.Hash) {
    jobs_.erase(it);
    return errorReply(409, "stale job", "stale");
  }

  Block b;
  b.Height = job.height;
  b.PrevHash = job.prevHash;
  // The time is set on arrival; the header prefix the miner was given is built from height,
  // previous hash, merkle root and address only.
  b.Timestamp = rfc3339Nano(std::chrono::system_clock::now());
  b.MerkleRoot = job.merkleRoot;
  b.TxCount = 0;
  b.Miner = job.address;
  b.Worker = req->Worker;
  b.SubsidyDravo = kSubsidy;
  b.FeesDravo = 0;
  b.TotalRewardDravo = kSubsidy;
  b.DifficultyBits = opts_.difficultyBits;
  b.TargetHex = job.targetHex;
  b.Nonce = req->Nonce;
  b.Hash = req->Hash;
  // A refused solution leaves the job in the table, so the miner can send another nonce for it.
  if (auto st = verifyBlockFull(b, &head, builtinGenesisBlock().Hash, 0); !st.ok())
    return errorReply(400, st.error().message(), "rejected");
  // The file comes first: if the append fails, the chain in memory, the job and the balance are
  // still as they were.
  if (!opts_.dataFile.empty())
    if (auto st = appendLine(opts_.dataFile, b); !st.ok()) return errorReply(500, "cannot store block: " + st.error().message());
  // The push may move the vector's storage, so head must not be used from here on.
  chain_.push_back(b);
  jobs_.erase(req->JobID);

  Miner& m = miners_[job.address];
  m.balance += b.TotalRewardDravo;
  m.accepted += 1;
  poolPaid_ += b.TotalRewardDravo;

  SubmitResp r;
  r.OK = true;
  r.Code = "accepted";
  r.BlockHeight = b.Height;
  r.BlockHash = b.Hash;
  r.MerkleRoot = b.MerkleRoot;
  r.TxCount = b.TxCount;
  r.SubsidyDravo = b.SubsidyDravo;
  r.FeesDravo = b.FeesDravo;
  r.RewardDravo = b.TotalRewardDravo;
  r.YourShareDravo = b.TotalRewardDravo;
  r.RecipientsCount = 1;
  r.MinerFeeSharePct = 100;
  r.BaseSubsidyDravo = kSubsidy;
  r.TotalRewardDravo = b.TotalRewardDravo;
  r.NewBalance = m.balance;
  r.AcceptedBlocks = m.accepted;
  r.TotalMinedDravo = m.balance;
  r.NetworkHealthPct = 100;
  r.PoolOriginDravo = kPoolOrigin;
  r.PoolRemainingDravo = kPoolOrigin - poolPaid_;
  r.PoolPaidDravo = poolPaid_;
  r.WeeklyBudgetDravo = kWeeklyBudget;
  r.Difficulty = int64_t(opts_.difficultyBits);
  r.DifficultyBits = opts_.difficultyBits;
  r.HalvingPeriodYears = 4;
  r.Block = b;
  // Made after the push, so the next job builds on the block just accepted and saves the miner a
  // request for work.
  r.NextJob = newJob(job.address, job.worker);
  return recordReply(r);
}

Reply Hub::chainPage(std::string_view query) {
  auto q = parseQuery(query);
  int64_t from = 0, limit = kChainPageLimit;
  if (q.count("from") && !parseInt(q["from"], from)) return errorReply(400, "bad from");
  if (q.count("limit") && !parseInt(q["limit"], limit)) return errorReply(400, "bad limit");
  if (from < 0) from = 0;
  // A limit out of range becomes the full page size and is not an error. A start above the head is
  // no error either: the page is empty but still names the head.
  if (limit < 1 || limit > kChainPageLimit) limit = kChainPageLimit;

  ChainBlocksResp r;
  r.OK = true;
  r.TotalBlocks = int64_t(chain_.size());
  r.HeadHeight = chain_.back().Height;
  r.HeadHash = chain_.back().Hash;
  size_t bytes = 0;
  for (int64_t h = from; h < int64_t(chain_.size()) && h < from + limit; ++h) {
    auto enc = json::encode(chain_[size_t(h)]);
    size_t n = enc ? enc->size() + 1 : 0;
    // The first block goes in whatever its size; otherwise a block over the budget would give an
    // empty page and the reader could never get past it.
    if (!r.Blocks.empty() && bytes + n > kPageBudget) break;  // the node asks again from here
    bytes += n;
    r.Blocks.push_back(chain_[size_t(h)]);
  }
  return recordReply(r);
}

// A negative start still uses up the limit: from -5 with limit 10 covers heights 0 to 4, five
// hashes.
std::vector<std::string> Hub::hashesFrom(int64_t from, int64_t limit) {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (int64_t h = std::max<int64_t>(0, from); h < int64_t(chain_.size()) && h < from + limit; ++h)
    out.push_back(chain_[size_t(h)].Hash);
  return out;
}

Result<int64_t> Hub::takeNetworkBlocks(const std::vector<Block>& blocks) {
  if (blocks.empty()) return int64_t(0);
  const std::string genesis = builtinGenesisBlock().Hash;
  std::lock_guard lk(mu_);
  const int64_t first = blocks.front().Height;
  // Height 0 is refused because the genesis block is never replaced, and a start beyond the next
  // height would leave a gap. A hub that holds 0..10 accepts a start from 1 to 11.
  if (first < 1 || first > int64_t(chain_.size()))
    return errorf("the node's blocks start at #%lld, the hub holds 0..%lld", (long long)first,
                  (long long)(chain_.size() - 1));
  // The blocks the hub already holds are skipped; the rest must link to the block below.
  size_t j = 0;
  while (j < blocks.size() && blocks[j].Height < int64_t(chain_.size()) &&
         chain_[size_t(blocks[j].Height)].Hash == blocks[j].Hash)
    ++j;
  if (j == blocks.size()) return int64_t(0);
  const int64_t fork = blocks[j].Height;  // the first height where the node's chain differs
  std::vector<Block> branch;
  branch.reserve(blocks.size() - j);  // prev points into it
  const Block* prev = &chain_[size_t(fork - 1)];
  // The whole branch is verified before chain_ is touched, so a bad block anywhere in it leaves
  // the hub's chain as it was.
  for (size_t k = j; k < blocks.size(); ++k) {
    Block b = blocks[k];
    if (b.Height != prev->Height + 1) return errorf("the node's blocks skip height %lld", (long long)(prev->Height + 1));
    if (auto st = verifyBlockFull(b, prev, genesis, 0, &verify_); !st.ok()) return st.error();
    branch.push_back(std::move(b));
    prev = &branch.back();
  }
  // With the hub at 0..10 and blocks 9..12 whose 9 and 10 match, fork is 11 and the rest is
  // appended. If 10 differs, fork is 10, and the work of the hub's block 10 is weighed against
  // that of the node's 10..12.
  if (fork < int64_t(chain_.size())) {
    double ours = 0, theirs = 0;
    for (size_t h = size_t(fork); h < chain_.size(); ++h) ours += blockWork(&chain_[h]);
    for (const auto& b : branch) theirs += blockWork(&b);
    // Equal work keeps the hub's own blocks, so two branches of the same weight do not replace
    // each other in turn.
    if (theirs <= ours) return int64_t(0);
    chain_.resize(size_t(fork));
    chain_.insert(chain_.end(), branch.begin(), branch.end());
    if (!opts_.dataFile.empty())
      if (auto st = rewriteFile(); !st.ok()) return st.error();
  } else {
    // Each block is stored before it joins the chain. If an append fails, the blocks before it
    // stay, both in the file and in memory.
    for (const auto& b : branch) {
      if (!opts_.dataFile.empty())
        if (auto st = appendLine(opts_.dataFile, b); !st.ok()) return st.error();
      chain_.push_back(b);
    }
  }
  return int64_t(branch.size());
}

// Writes the chain to a temporary file beside the data file and renames it over the old one, which
// stays in place until the new one is complete. A fork needs this because lines already in the
// file must go.
Status Hub::rewriteFile() {
  const std::string tmp = opts_.dataFile + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc | std::ios::binary);
    if (!f) return Error("cannot open " + tmp);
    for (const auto& b : chain_) {
      auto line = json::encode(b);
      if (!line) return line.error();
      f << *line << '\n';
    }
    // Closing flushes the last buffered lines, so a full disk may show only now; the stream is
    // checked after it and before the rename.
    f.close();
    if (!f) return Error("cannot write " + tmp);
  }
  if (std::rename(tmp.c_str(), opts_.dataFile.c_str()) != 0) return Error("cannot rename " + tmp);
  return {};
}

Reply Hub::control(std::string_view body) {
  auto m = json::decode<ModeReq>(body);
  if (!m) return errorReply(400, m.error().message());
  static const std::map<std::string, Mode> names = {
      {"normal", Mode::Normal}, {"503", Mode::Unavailable}, {"409", Mode::Conflict},
      {"429", Mode::TooMany},   {"garbage", Mode::Garbage}, {"slow", Mode::Slow}, {"flaky", Mode::Flaky}};
  auto it = names.find(m->Mode);
  if (it == names.end()) return errorReply(400, "unknown mode");
  // Nothing is changed until the mode name is known to be valid. Each switch then sets all the
  // settings anew: a delay of 0 or less means 60000 ms, and a percentage of 150 becomes 100.
  mode_ = it->second;
  retryAfter_ = m->RetryAfter;
  slowMs_ = m->DelayMs > 0 ? m->DelayMs : 60000;
  flakyPercent_ = std::clamp<int64_t>(m->Percent, 0, 100);
  return jsonReply(200, "{\"ok\":true}");
}

Reply Hub::stats() {
  return jsonReply(200, strf("{\"ok\":true,\"work\":%lld,\"submit\":%lld,\"chain\":%lld,\"height\":%lld}",
                             (long long)workCount_, (long long)submitCount_, (long long)chainCount_,
                             (long long)chain_.back().Height));
}

}  // namespace kiv::hub
