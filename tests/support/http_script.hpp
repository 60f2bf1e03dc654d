// A scripted HTTP/1.1 server on loopback for tests: every request is recorded and answered
// by a handler the test gives, which can also hold an answer back until the server stops
// or write raw bytes. Threads of its own; the destructor stops it and joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test {

struct ScriptedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;   // never answer (until the server stops)
  bool close = false;  // close the connection after the answer ("Connection: close")
  bool drop = false;   // close it after the answer without saying so (a stale keep-alive)
};

class HttpScript {
 public:
  using Handler = std::function<ScriptedReply(const ScriptedRequest&)>;
  explicit HttpScript(Handler h);
  ~HttpScript();
  HttpScript(const HttpScript&) = delete;
  HttpScript& operator=(const HttpScript&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  uint16_t port() const { return port_; }
  void setHandler(Handler h);
  std::vector<ScriptedRequest> requests() const;
  size_t requestCount() const;
  size_t connectionCount() const { return connections_.load(); }
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  Handler handler();

  int listenFd_ = -1;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopped_ = false;
  Handler handler_;
  std::vector<ScriptedRequest> log_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  std::atomic<size_t> connections_{0};
};

}  // namespace kiv::test
