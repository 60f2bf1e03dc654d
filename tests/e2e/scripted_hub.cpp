#include "scripted_hub.hpp"

namespace kiv::e2e {

ScriptedHub::ScriptedHub(Handler h)
    : handler_(std::move(h)), server_([this](const test::ScriptedRequest& rq) {
        HubRequest req{rq.method, rq.target, rq.body, std::chrono::steady_clock::now()};
        HubAnswer ans = handler_(req);
        {
          std::lock_guard lk(mu_);
          log_.push_back(req);
        }
        arrived_.notify_all();
        test::ScriptedReply r;
        r.status = ans.status;
        r.body = std::move(ans.body);
        r.hang = ans.hang;
        return r;
      }) {}

std::vector<HubRequest> ScriptedHub::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t ScriptedHub::count() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

bool ScriptedHub::waitForCount(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  return arrived_.wait_for(lk, timeout, [&] { return log_.size() >= n; });
}

HubAnswer emptyChainPage() {
  return {200, R"({"ok":true,"totalBlocks":0,"headHeight":0,"headHash":"","blocks":[]})", false};
}

}  // namespace kiv::e2e
