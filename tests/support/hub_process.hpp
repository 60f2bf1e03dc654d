// The kiv-hub stand-in started as a real process for tests, with its test routes on.
// Header only: the suites that use it link the mining library for the HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json_read.hpp"
#include "net/http_client.hpp"
#include "support/process.hpp"

namespace kiv::test {

class HubProcess {
 public:
  // Starts kiv-hub on a free loopback port with the extra arguments and waits for its
  // "listening on" line. On failure url() is empty and the reason is in error().
  explicit HubProcess(std::vector<std::string> extra = {}, const std::string& listen = "127.0.0.1:0") {
    ProcessSpec procSpec;
    procSpec.program = std::string(KIV_BIN_DIR) + "/kiv-hub";
    procSpec.args = {"--listen", listen, "--test-routes"};
    procSpec.args.insert(procSpec.args.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(procSpec);
    auto line = proc_->readLine(Stream::Out, std::chrono::seconds(20));
    const std::string mark = "listening on ";
    if (!line || line->find(mark) == std::string::npos) {
      proc_->wait(std::chrono::seconds(2));
      proc_->waitForEnd(Stream::Err, std::chrono::seconds(2));  // its last words may still be in the pipe
      error_ = "kiv-hub did not start: " + line.value_or("") + proc_->text(Stream::Err);
      return;
    }
    std::string rest = line->substr(line->find(mark) + mark.size());
    url_ = rest.substr(0, rest.find(' '));
    port_ = url_.substr(url_.rfind(':') + 1);
  }
  ~HubProcess() {
    if (proc_ && proc_->running()) {
      proc_->signal(SIGTERM);
      proc_->wait(std::chrono::seconds(5));
    }
  }

  const std::string& url() const { return url_; }
  const std::string& port() const { return port_; }
  const std::string& error() const { return error_; }
  Process& process() { return *proc_; }

  // Switches a failure mode: "normal", "503", "409", "429", "garbage" or "slow".
  void setMode(const std::string& mode, int64_t retryAfter = 0, int64_t delayMs = 0) {
    HttpClient c(clientOptions_);
    HttpRequest rq;
    rq.method = "POST";
    rq.url = url_ + "/test/mode";
    rq.contentType = "application/json";
    rq.body = "{\"mode\":\"" + mode + "\",\"retryAfter\":" + std::to_string(retryAfter) +
              ",\"delayMs\":" + std::to_string(delayMs) + "}";
    auto r = c.send(Context().withTimeout(std::chrono::seconds(10)), rq);
    ASSERT_TRUE(r.err.ok()) << r.err.error().message();
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The hub's request counts: {"work":..,"submit":..,"chain":..,"height":..} as text.
  std::string stats() {
    HttpClient c(clientOptions_);
    HttpRequest rq;
    rq.url = url_ + "/test/stats";
    auto r = c.send(Context().withTimeout(std::chrono::seconds(10)), rq);
    return r.err.ok() ? r.body : "";
  }
  // One count of stats() ("work", "submit", "chain", "height"); -1 when unreadable.
  int64_t stat(const std::string& key) {
    std::string body = stats();
    auto doc = json::parse(body);
    if (!doc) return -1;
    int64_t v = -1;
    if ((*doc)[key].get(v)) return -1;
    return v;
  }
  void trustForControl(HttpClientOptions o) { clientOptions_ = std::move(o); }

 private:
  std::unique_ptr<Process> proc_;
  std::string url_, port_, error_;
  HttpClientOptions clientOptions_;
};

}  // namespace kiv::test
