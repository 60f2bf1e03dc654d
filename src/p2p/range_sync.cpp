#include "p2p/range_sync.hpp"

#include "core/text.hpp"
#include "p2p/branch_refusal.hpp"

namespace kiv {

RangeSync::RangeSync(Hooks hooks) : hooks_(std::move(hooks)) {}

bool RangeSync::join(const std::shared_ptr<p2pPeer>& peer, int64_t peerHeight, int64_t chainHeight,
                     std::function<void()> wake, bool mayStart) {
  {
    std::lock_guard lk(mu_);
    const auto now = SteadyClock::now();
    if (!running_) {
      if (!mayStart || peerHeight - chainHeight <= kRangeSyncGap) return false;
      running_ = true;
      parted_.clear();
      plan_.reset(chainHeight + 1, peerHeight);
      startedAt_ = now;
      startNext_ = chainHeight + 1;
    } else if (plan_.dropped(peer->id) || peerHeight < plan_.next()) {
      return false;  // dropped from this sync, or nothing to give it
    }
    auto it = members_.find(peer->id);
    if (it == members_.end()) {
      if (!placeLocked(now)) return false;
      members_.emplace(peer->id, Member{peer, peerHeight, std::move(wake), now});
    } else {
      it->second.height = std::max(it->second.height, peerHeight);
    }
    plan_.raiseTarget(peerHeight);
  }
  return true;
}

bool RangeSync::placeLocked(SteadyClock::time_point now) {
  const Member* idle = nullptr;
  size_t taken = 0;
  for (const auto& [id, m] : members_) {
    if (plan_.dropped(id)) continue;
    ++taken;
    if (!m.delivered && now - m.joined > kRangeProofTime && (!idle || m.joined < idle->joined)) idle = &m;
  }
  if (taken < static_cast<size_t>(kMaxRangePeers)) return true;
  if (!idle) return false;
  const std::string id = idle->peer->id;
  plan_.drop(id);  // it keeps its place in members_ until the sync ends, as a dropped one
  if (hooks_.log) hooks_.log(strf("sync: peer %s delivered nothing; a newcomer takes its place", id.c_str()));
  return true;
}

bool RangeSync::partedFrom(const std::string& id) const {
  std::lock_guard lk(mu_);
  return parted_.count(id) != 0;
}

void RangeSync::leave(const std::string& id) {
  std::vector<RangePage> gone;
  {
    std::lock_guard lk(mu_);
    if (members_.erase(id) == 0) return;
    plan_.drop(id);
    endIfDoneLocked(gone);
  }
  discard(std::move(gone));
  wakeAll();
}

bool RangeSync::running() const {
  std::lock_guard lk(mu_);
  return running_;
}

bool RangeSync::member(const std::string& id) const {
  std::lock_guard lk(mu_);
  return running_ && members_.count(id) && !plan_.dropped(id);
}

std::optional<RangePlan::Range> RangeSync::claim(const std::string& id, int64_t maxBlocks, size_t frameBytes) {
  std::lock_guard lk(mu_);
  auto it = members_.find(id);
  if (!running_ || it == members_.end()) return std::nullopt;
  return plan_.claim(id, it->second.height, maxBlocks, SteadyClock::now(), frameBytes);
}

bool RangeSync::accept(RangePage page, size_t bytes) {
  bool start = false;
  {
    std::lock_guard lk(mu_);
    if (!running_ || !plan_.arrived(page.peer->id, page.from, page.count, bytes, SteadyClock::now())) return false;  // dropped here
    if (auto m = members_.find(page.peer->id); m != members_.end()) m->second.delivered = true;
    const int64_t from = page.from;
    ready_.emplace(from, std::move(page));
    if (!adopting_ && ready_.begin()->first <= plan_.next()) start = adopting_ = true;
  }
  if (start) hooks_.post([this] { adoptLoop(); });
  return true;
}

void RangeSync::giveBack(const std::string& id, int64_t from) {
  {
    std::lock_guard lk(mu_);
    plan_.giveBack(id, from);
  }
  wakeAll();
}

void RangeSync::refuse(const std::string& id) {
  std::vector<RangePage> gone;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    plan_.drop(id);
    dropPagesLocked(id, gone);
    endIfDoneLocked(gone);
  }
  discard(std::move(gone));
  wakeAll();
}

void RangeSync::checkStalls(SteadyClock::duration stall, double slowFactor, SteadyClock::duration slowFloor) {
  std::vector<std::string> late, slow;
  std::vector<std::shared_ptr<p2pPeer>> silent;
  std::vector<RangePage> gone;
  {
    std::lock_guard lk(mu_);
    if (!running_) return;
    const auto now = SteadyClock::now();
    late = plan_.overdue(now, stall);
    slow = plan_.slow(now, slowFactor, slowFloor);
    if (late.empty() && slow.empty()) return;
    for (const auto& id : late)
      if (auto m = members_.find(id); m != members_.end()) silent.push_back(m->second.peer);
    endIfDoneLocked(gone);
  }
  for (const auto& id : late)
    if (hooks_.log) hooks_.log(strf("sync: peer %s stopped answering; its ranges go to other peers", id.c_str()));
  // A peer far slower than the others is no fault of its own; one that went silent is.
  for (const auto& p : silent)
    if (hooks_.failed) hooks_.failed(p, "did not answer the ranges it was given");
  for (const auto& id : slow)
    if (hooks_.log) hooks_.log(strf("sync: peer %s answers far slower than the others; its ranges go to them", id.c_str()));
  discard(std::move(gone));
  wakeAll();
}

SyncProgress RangeSync::progress() const {
  std::lock_guard lk(mu_);
  SyncProgress p;
  p.running = running_;
  p.next = plan_.next();
  p.target = plan_.target();
  p.bufferedBytes = plan_.bufferedBytes();
  p.peakBytes = plan_.peakBytes();
  for (const auto& [id, m] : members_)
    if (!plan_.dropped(id)) ++p.peers;
  double secs = std::chrono::duration<double>(SteadyClock::now() - startedAt_).count();
  if (running_ && secs > 0) p.blocksPerSecond = static_cast<double>(plan_.next() - startNext_) / secs;
  return p;
}

// Adopts the pages that reach the chain, in height order, as many as follow each other in
// one call of the store (one write for all of them); on the pool.
void RangeSync::adoptLoop() {
  for (;;) {
    std::vector<RangePage> batch;
    {
      std::lock_guard lk(mu_);
      int64_t reach = plan_.next();
      while (running_ && !ready_.empty() && ready_.begin()->first <= reach && batch.size() < kAdoptBatchPages) {
        auto it = ready_.begin();
        reach = std::max(reach, it->first + it->second.count);
        batch.push_back(std::move(it->second));
        ready_.erase(it);
      }
      if (batch.empty()) {
        adopting_ = false;
        return;
      }
    }
    const size_t tried = adoptBatch(batch);
    std::vector<RangePage> gone;
    {
      std::lock_guard lk(mu_);
      const int64_t next = hooks_.chain->store().height() + 1;
      for (size_t i = 0; i < tried; ++i) plan_.done(batch[i].from, next);
      // Pages the chain passed while these were adopted are done too.
      while (!ready_.empty() && ready_.begin()->first + ready_.begin()->second.count <= plan_.next()) {
        plan_.done(ready_.begin()->first, plan_.next());
        gone.push_back(std::move(ready_.begin()->second));
        ready_.erase(ready_.begin());
      }
      endIfDoneLocked(gone);
    }
    gone.clear();  // on the pool already
    batch.clear();
    wakeAll();
  }
}

size_t RangeSync::adoptBatch(std::vector<RangePage>& pages) {
  std::vector<ChainStore::PreparedBranch> branches;
  branches.reserve(pages.size());
  for (auto& p : pages) branches.push_back(std::move(*p.branch));
  // The members hold the blocks: the new head goes to the peers outside the sync only, as a
  // relay to each member per page would take the share of their frames that the requests need.
  Origin origin(BlockSource::Sync);
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, m] : members_) origin.holders.push_back(id);
  }
  auto res = hooks_.chain->submitPages(branches, origin);
  {
    // The pages after a refused one were not tried: they wait as before.
    std::lock_guard lk(mu_);
    for (size_t i = res.size(); i < pages.size(); ++i) {
      *pages[i].branch = std::move(branches[i]);
      if (running_) ready_.emplace(pages[i].from, std::move(pages[i]));
    }
  }
  for (size_t i = 0; i < res.size(); ++i) pages[i].branch.reset();
  for (size_t i = 0; i < res.size(); ++i)
    if (res[i].err.ok() && res[i].changed && hooks_.adopted) hooks_.adopted(pages[i]);
  if (!res.empty() && !res.back().err.ok()) {
    const RangePage& page = pages[res.size() - 1];
    const Error& e = res.back().err.error();
    if (hooks_.refused) hooks_.refused(e);
    // A page that does not reach back to the chain: its peer holds another branch (or the
    // page before it came from one). No fault shown; it just gets no more ranges.
    const bool unlinked = e.code() == ErrorCode::PrevHashMismatch && e.height() == page.from;
    if (!unlinked && refusalBansPeer(e.code())) hooks_.ban(page.peer, e);
    if (unlinked || e.code() == ErrorCode::FinalityViolation || e.code() == ErrorCode::CheckpointViolation) {
      std::lock_guard lk(mu_);
      parted_.insert(page.peer->id);
    }
    refuse(page.peer->id);
  }
  return res.size();
}

void RangeSync::endIfDoneLocked(std::vector<RangePage>& discard) {
  // A peer can go on when it was not dropped and holds the next height.
  bool usable = false;
  for (const auto& [id, m] : members_)
    if (!plan_.dropped(id) && m.height >= plan_.next()) usable = true;
  if (!running_ || (plan_.active() && usable)) return;
  running_ = false;
  for (auto& [from, p] : ready_) discard.push_back(std::move(p));
  ready_.clear();
  plan_.reset(plan_.next(), -1);
}

void RangeSync::dropPagesLocked(const std::string& id, std::vector<RangePage>& discard) {
  for (auto it = ready_.begin(); it != ready_.end();) {
    if (it->second.peer->id != id) {
      ++it;
      continue;
    }
    plan_.done(it->first, plan_.next());
    discard.push_back(std::move(it->second));
    it = ready_.erase(it);
  }
}

void RangeSync::wakeAll() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, m] : members_) wakes.push_back(m.wake);
    if (!running_) members_.clear();  // each is told once that the sync ended
  }
  for (auto& w : wakes) w();
}

void RangeSync::discard(std::vector<RangePage> pages) {
  if (pages.empty()) return;
  auto held = std::make_shared<std::vector<RangePage>>(std::move(pages));
  hooks_.post([held] { held->clear(); });
}

}  // namespace kiv
