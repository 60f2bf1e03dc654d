#include "chain/chain_state.hpp"

#include <algorithm>
#include <optional>

#include "chain/kept_blocks.hpp"

namespace kiv {

ChainState::ChainState(ChainStore& store, KeptLimits limits)
    : store_(store), kept_(std::make_unique<KeptBlocks>(limits)) {}
ChainState::~ChainState() = default;

ChangeFn ChainState::changeFor(const Origin& origin) {
  return [this, &origin](const ChainChange& c) { publish(origin, c); };
}

void ChainState::publish(const Origin& origin, const ChainChange& c) {
  ChainEvent e{origin, c.connected, c.disconnected};
  std::lock_guard lk(followMu_);
  for (auto& [id, f] : followers_) f(e);
}

Status ChainState::submit(Block b, const Origin& origin) {
  // Only a block above the head is copied: it may have to wait for its parents.
  std::optional<Block> spare;
  if (b.Height > store_.height() + 1) spare = b;
  Status st = store_.appendVerified(std::move(b), changeFor(origin));
  if (st.ok()) connectKept();
  else if (spare && (st.error().code() == ErrorCode::HeightMismatch || st.error().code() == ErrorCode::GenesisHeight))
    keepAbove(*spare, origin);
  return st;
}

ChainStore::AdoptResult ChainState::submitBranch(std::vector<Block> branch, const Origin& origin) {
  auto r = store_.TryAdoptBranch(std::move(branch), changeFor(origin));
  if (r.changed) connectKept();
  return r;
}

ChainStore::AdoptResult ChainState::submitBranch(ChainStore::PreparedBranch branch, const Origin& origin) {
  auto r = store_.TryAdoptBranch(std::move(branch), changeFor(origin));
  if (r.changed) connectKept();
  return r;
}

std::vector<ChainStore::AdoptResult> ChainState::submitPages(std::vector<ChainStore::PreparedBranch>& pages,
                                                             const Origin& origin) {
  auto r = store_.TryAdoptBranches(pages, changeFor(origin));
  if (std::any_of(r.begin(), r.end(), [](const auto& x) { return x.changed; })) connectKept();
  return r;
}

// ---- blocks kept above the head ----

bool ChainState::keepAbove(const Block& b, const Origin& origin) {
  // A claim that costs nothing is not worth the room.
  if (!blockProvesItself(b) || claimsUnprovenWork(b)) return false;
  std::optional<GapAsk> ask;
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(keptMu_);
    const int64_t head = store_.height();
    const auto now = std::chrono::steady_clock::now();
    if (!kept_->keep(b, origin, head, now)) return false;
    // Asked at once when it opens a new lowest gap; a gap asked for already waits its turn.
    ask = kept_->due(head, now, &dropped);
  }
  tellDropped(dropped);
  if (ask) askGap(*ask);
  return true;
}

void ChainState::connectKept() {
  // Each turn takes one block out: the loop ends.
  for (;;) {
    std::optional<KeptBlocks::Taken> t;
    std::vector<std::string> dropped;
    {
      std::lock_guard lk(keptMu_);
      if (kept_->size() == 0) return;
      t = kept_->next(store_.height(), store_.headHash(), &dropped);
    }
    tellDropped(dropped);
    if (!t) return;
    const std::string hash = t->block.Hash;
    Status st = store_.appendVerified(std::move(t->block), changeFor(t->origin));
    if (!st.ok()) tellDropped({hash});
  }
}

void ChainState::tendGaps() {
  std::optional<GapAsk> ask;
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(keptMu_);
    if (kept_->size() == 0) return;
    ask = kept_->due(store_.height(), std::chrono::steady_clock::now(), &dropped);
  }
  tellDropped(dropped);
  if (ask) askGap(*ask);
  // A chain cut back and grown again outside the submit calls still lets the blocks in.
  connectKept();
}

// The fetcher's calls run under fetchMu_, so that replacing it waits for a call under way.
void ChainState::tellDropped(const std::vector<std::string>& hashes) {
  if (hashes.empty()) return;
  std::lock_guard lk(fetchMu_);
  if (!fetch_.dropped) return;
  for (const auto& h : hashes) fetch_.dropped(h);
}

void ChainState::askGap(const GapAsk& a) {
  std::lock_guard lk(fetchMu_);
  if (fetch_.ask) fetch_.ask(a);
}

void ChainState::fetchGapsWith(GapFetch f) {
  std::lock_guard lk(fetchMu_);
  fetch_ = std::move(f);
}

bool ChainState::keeps(const std::string& hash) const {
  std::lock_guard lk(keptMu_);
  return kept_->holds(hash);
}

size_t ChainState::keptCount() const {
  std::lock_guard lk(keptMu_);
  return kept_->size();
}

Status ChainState::cutBack(int64_t height, const Origin& origin) {
  return store_.truncateTo(height, changeFor(origin));
}

ChainState::Following ChainState::follow(Follower f) {
  std::lock_guard lk(followMu_);
  const uint64_t id = nextId_++;
  followers_.emplace_back(id, std::move(f));
  return Following(this, id);
}

void ChainState::unfollow(uint64_t id) {
  std::lock_guard lk(followMu_);
  std::erase_if(followers_, [id](const auto& p) { return p.first == id; });
}

ChainState::Following& ChainState::Following::operator=(Following&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = o.state_;
    id_ = o.id_;
    o.state_ = nullptr;
  }
  return *this;
}

void ChainState::Following::reset() {
  if (state_) state_->unfollow(id_);
  state_ = nullptr;
}

}  // namespace kiv
