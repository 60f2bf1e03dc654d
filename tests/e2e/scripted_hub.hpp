// A tiny HTTP server on loopback that plays the hub in tests: it answers each request
// with what the test's handler returns (or never answers, to test cancellation) and
// keeps a log of every request line with its arrival time.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  ~ScriptedHub();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<HubRequest> requests() const;
  size_t count() const;
  // Waits until at least n requests have arrived.
  bool waitForCount(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);
  Handler handler_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HubRequest> log_;
  std::vector<std::thread> conns_;
  std::thread acceptor_;
};

// A chain page answer with no blocks: the sync ends at once with success.
HubAnswer emptyChainPage();

}  // namespace kiv::e2e
