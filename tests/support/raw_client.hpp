// A raw HTTP client over a blocking loopback socket, for tests that need to control every
// byte: pipelining, partial heads, oversized bodies, and how the server ends a connection.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace kiv::test {

struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
  bool has(const std::string& lowerName) const { return headers.count(lowerName) > 0; }
};

class RawConn {
 public:
  // Connects to host:port (loopback); throws on failure.
  explicit RawConn(unsigned short port, const std::string& host = "127.0.0.1");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // Sends all bytes; false when the peer is gone.
  bool send(const std::string& bytes);
  // Reads one whole response (Content-Length bodies); nullopt on EOF, reset or time-out.
  // noBody: the answer to a HEAD request (a Content-Length but no body).
  std::optional<RawResponse> read(std::chrono::milliseconds timeout = std::chrono::seconds(10), bool noBody = false);
  enum class End { Eof, Reset, Timeout, Data };
  // Waits for the connection to end; Data when bytes arrive instead.
  End waitEnd(std::chrono::milliseconds timeout);
  void shutdownWrite();
  int fd() const { return fd_; }
  // Bytes received but not yet consumed by read().
  const std::string& pending() const { return buf_; }

 private:
  // Reads more into buf_ until the deadline; 1 data, 0 EOF, -1 reset/error, -2 time-out.
  int fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection.
std::optional<RawResponse> rawRequest(unsigned short port, const std::string& method, const std::string& target,
                                      const std::string& body = "", const std::string& extraHeaders = "");

std::string requestText(const std::string& method, const std::string& target, const std::string& body = "",
                        const std::string& extraHeaders = "");

// A loopback TCP port that was free a moment ago.
unsigned short freePort();

}  // namespace kiv::test
