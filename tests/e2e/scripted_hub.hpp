// The hub played in tests on the scripted HTTP server: it answers each request with what
// the test's handler returns (or never answers, to test cancellation) and keeps a log of
// every request with its arrival time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_script.hpp"

namespace kiv::e2e {

struct HubRequest {
  std::string method;
  std::string target;  // path and query
  std::string body;
  std::chrono::steady_clock::time_point at;
};

struct HubAnswer {
  int status = 200;
  std::string body;
  bool hang = false;  // keep the connection open and never answer
};

class ScriptedHub {
 public:
  using Handler = std::function<HubAnswer(const HubRequest&)>;
  explicit ScriptedHub(Handler h);

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }
  std::vector<HubRequest> requests() const;
  size_t count() const;
  // Waits until at least n requests have arrived.
  bool waitForCount(size_t n, std::chrono::milliseconds timeout) const;

 private:
  Handler handler_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::vector<HubRequest> log_;
  test::HttpScript server_;  // last: it stops (and joins its threads) before the log goes
};

// A chain page answer with no blocks: the sync ends at once with success.
HubAnswer emptyChainPage();

}  // namespace kiv::e2e
