#include "chain/chain_state.hpp"

#include <algorithm>

namespace kiv {

ChainState::ChainState(ChainStore& store) : store_(store) {}
ChainState::~ChainState() = default;

ChangeFn ChainState::changeFor(const Origin& origin) {
  return [this, &origin](const ChainChange& c) { publish(origin, c); };
}

void ChainState::publish(const Origin& origin, const ChainChange& c) {
  ChainEvent e{origin, c.connected, c.disconnected};
  std::lock_guard lk(followMu_);
  for (auto& [id, f] : followers_) f(e);
}

Status ChainState::submit(Block b, const Origin& origin) { return store_.appendVerified(std::move(b), changeFor(origin)); }

ChainStore::AdoptResult ChainState::submitBranch(std::vector<Block> branch, const Origin& origin) {
  return store_.TryAdoptBranch(std::move(branch), changeFor(origin));
}

ChainStore::AdoptResult ChainState::submitBranch(ChainStore::PreparedBranch branch, const Origin& origin) {
  return store_.TryAdoptBranch(std::move(branch), changeFor(origin));
}

std::vector<ChainStore::AdoptResult> ChainState::submitPages(std::vector<ChainStore::PreparedBranch>& pages,
                                                             const Origin& origin) {
  return store_.TryAdoptBranches(pages, changeFor(origin));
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
