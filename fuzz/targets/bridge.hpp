// The bridge API's request handling: method, target (path and query) and body from the
// input, sent as one HTTP/1.1 request to a real bridge server on loopback in front of a
// real node (not started: no peers, no listener) on a chain holding the genesis block.
// The route handlers are reachable only through the server.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "net/host_port.hpp"
#include "bridge/bridge.hpp"
#include "p2p/p2p.hpp"

namespace kiv::fuzz {

class BridgeRig {
 public:
  BridgeRig() {
    dir_ = scratch().path() / "bridge";
    std::filesystem::create_directories(dir_);
    auto line = json::encode(builtinGenesisBlock());
    if (!line || !writeWhole(dir_ / "chain.jsonl", line.value() + "\n")) std::abort();
    auto store = openChainStore(dir_.string(), defaultGenesisHash(), 6, 0.0001);
    if (!store) std::abort();
    store_ = std::move(store).value();
    P2PConfig cfg;
    cfg.DataDir = dir_.string();
    cfg.GenesisHash = defaultGenesisHash();
    cfg.MinFeeDravo = 0.0001;
    cfg.FinalityDepth = 6;
    auto node = newP2PNode(*store_, cfg);
    if (!node) std::abort();
    node_ = std::move(node).value();
    ctx_ = Context().withCancel();
    api_ = startBridgeAPI(*node_, "127.0.0.1:0", ctx_);
    auto hp = splitHostPort(api_->localAddr());
    if (!hp) std::abort();
    port_ = static_cast<uint16_t>(std::stoi(hp->port));
  }
  ~BridgeRig() {
    drop();
    ctx_.cancel();
    api_.reset();
    node_.reset();
    store_.reset();
  }

  struct Answer {
    int status = 0;
    std::string head;
    std::string body;
  };

  // Sends one request and reads its answer; nullopt when none came within the wait. A
  // connection that the server closed is opened again once.
  // One request on a fresh connection, which is then reset: a kept-alive connection would
  // wait out the server's drain of unread input after some refusals.
  // On no answer, why stands in `why`.
  std::optional<Answer> exchange(const std::string& request, bool head, std::string& why) {
    if (!connectNow()) {
      why = strf("connect failed: %s", std::strerror(errno));
      return std::nullopt;
    }
    std::optional<Answer> a;
    bool closed = false;
    if (!writeAll(request)) why = strf("send failed: %s", std::strerror(errno));
    else if (!(a = readAnswer(head, closed))) why = closed ? "closed without an answer" : "no answer within 30 s";
    drop();
    return a;
  }

 private:

  bool connectNow() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The fuzzer's timer signal interrupts blocking calls: an interrupted connect goes on
    // by itself and is waited for.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int err = errno;
      if (err == EINTR && waitFor(POLLOUT)) {
        socklen_t len = sizeof err;
        if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
      if (err != 0 && err != EINTR) {
        drop();
        errno = err;
        return false;
      }
    }
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  // Ends our side with a reset, so that no TIME_WAIT piles up over millions of requests.
  void drop() {
    if (fd_ < 0) return;
    linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(fd_);
    fd_ = -1;
  }
  // Waits for the event within the answer time, through interruptions.
  bool waitFor(short events) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerWaitMs);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }
  bool writeAll(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads more into buf_, waiting at most the answer time; false on close or time-out.
  bool fill(bool& closed) {
    if (!waitFor(POLLIN)) return false;
    char tmp[65536];
    ssize_t n;
    do n = ::recv(fd_, tmp, sizeof tmp, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      closed = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  // The answer to a HEAD request announces a length but carries no body.
  std::optional<Answer> readAnswer(bool head, bool& closed) {
    buf_.clear();
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill(closed)) return std::nullopt;
    Answer a;
    a.head = buf_.substr(0, end);
    if (a.head.size() < 12 || !a.head.starts_with("HTTP/1.1 ")) return a;  // status 0: malformed
    a.status = std::atoi(a.head.c_str() + 9);
    std::string lower = toLowerAscii(a.head);
    size_t cl = lower.find("\r\ncontent-length:");
    size_t bodyLen = 0;
    if (cl != std::string::npos && !head) bodyLen = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
    bool close = lower.find("\r\nconnection: close") != std::string::npos;
    while (buf_.size() < end + 4 + bodyLen)
      if (!fill(closed)) return std::nullopt;
    a.body = buf_.substr(end + 4, bodyLen);
    if (close) closed = true;
    return a;
  }

  // Generous: the fuzzers share the machine; a handler that never answers still shows.
  static constexpr int kAnswerWaitMs = 30000;
  std::filesystem::path dir_;
  std::unique_ptr<ChainStore> store_;
  std::unique_ptr<P2PNode> node_;
  Context ctx_;
  std::unique_ptr<BridgeAPI> api_;
  uint16_t port_ = 0;
  int fd_ = -1;
  std::string buf_;
};

// Input: method, NUL, target, NUL, body (missing parts: GET, "/status", empty).
inline Finding bridgeTarget(std::string_view in) {
  static BridgeRig rig;
  std::string_view method = "GET", target = "/status", body;
  size_t a = in.find('\0');
  if (a != std::string_view::npos) {
    method = in.substr(0, a);
    size_t b = in.find('\0', a + 1);
    target = in.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
    if (b != std::string_view::npos) body = in.substr(b + 1);
  } else if (!in.empty()) {
    target = in;
  }
  std::string req;
  req.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  req.append(body);
  // A method or target with spaces or control bytes may read as another request (or
  // none): the answer is then only checked for its form.
  auto plain = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c > 0x20 && c < 0x7f; });
  };
  bool clean = plain(method) && plain(target);
  std::string why;
  auto ans = rig.exchange(req, method == "HEAD", why);
  if (!ans) return "bridge API: " + why;
  if (ans->status == 0) return "answer without an HTTP/1.1 status line: " + ans->head.substr(0, 80);
  if (ans->status >= 500) return strf("bridge API answered %d: ", ans->status) + ans->body.substr(0, 200);
  std::string_view path = target.substr(0, target.find('?'));
  bool route = path == "/status" || path == "/blocks" || path == "/mempool" || path == "/tx" || path == "/block";
  if (ans->status == 200 && method != "HEAD") {
    auto doc = json::parse(ans->body);
    if (!doc) return "200 answer is not JSON: " + ans->body.substr(0, 200);
    bool ok = false;
    simdjson::dom::object obj;
    simdjson::dom::element okv;
    if (doc->get_object().get(obj) || obj["ok"].get(okv) || !json::readValue(okv, ok, "ok").ok() || !ok)
      return "200 answer without \"ok\": true: " + ans->body.substr(0, 200);
    if (!ans->body.ends_with("\n")) return "answer body does not end with a line feed";
  }
  if (clean && route && method == "GET" && (path == "/tx" || path == "/block")) {
    if (ans->status != 405 || ans->body != "POST required\n")
      return strf("GET %s answered %d instead of 405", std::string(path).c_str(), ans->status);
  }
  if (route && method == "POST" && (path == "/tx" || path == "/block") && ans->status == 400 &&
      ans->body.starts_with("{")) {
    auto r = json::parse(ans->body);
    if (!r) return "400 answer is not JSON: " + ans->body.substr(0, 200);
  }
  return std::nullopt;
}

}  // namespace kiv::fuzz
