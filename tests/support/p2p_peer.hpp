// A scripted protocol peer for tests: real TLS over loopback TCP (the network module's
// blocking TLS connection), driven step by step. It dials a node (or accepts the node's
// dial), sends hellos, any frame or raw bytes, and reads frames with bounded waits. The TLS
// settings can be bent to play refusing or outdated peers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/tls_conn.hpp"
#include "p2p/frame.hpp"
#include "p2p/link_frames.hpp"

namespace kiv::test {

using std::chrono::milliseconds;

using PeerTLSOptions = net::TlsPeerSettings;

class P2PTestConn {
 public:
  P2PTestConn(const P2PTestConn&) = delete;
  P2PTestConn& operator=(const P2PTestConn&) = delete;

  // TCP connect and TLS handshake as the client, within timeout. nullptr and *err on failure.
  static std::unique_ptr<P2PTestConn> dial(const std::string& hostPort, const PeerTLSOptions& opts = {},
                                           std::string* err = nullptr, milliseconds timeout = milliseconds(8000));
  // Dial, send hello and read the node's hello. nullptr when any step fails.
  static std::unique_ptr<P2PTestConn> join(const std::string& hostPort, const P2PFrame& hello,
                                           std::string* err = nullptr, const PeerTLSOptions& opts = {});

  bool writeRaw(std::string_view bytes, milliseconds timeout = milliseconds(10000));
  // Header and text, whatever the text's size.
  bool sendText(std::string_view json);
  bool send(const P2PFrame& f);  // compact JSON of f

  // The next frame, or nullopt on timeout, close or a bad frame (*err says which).
  std::optional<P2PFrame> readFrame(milliseconds timeout = milliseconds(5000), std::string* err = nullptr);
  // Reads frames until one of this type arrives; the others are kept in skipped().
  std::optional<P2PFrame> waitFor(std::string_view type, milliseconds timeout = milliseconds(5000));
  // Reads until the node closes the connection; false if it is still open after timeout.
  bool waitClosed(milliseconds timeout = milliseconds(5000));
  // The same for the frames only node links carry, read with their own record.
  std::optional<LinkFrame> waitForLink(std::string_view type, milliseconds timeout = milliseconds(5000));
  bool sendLink(const LinkFrame& f);
  // True when no frame of this type arrives within the time (other frames are skipped).
  bool quietFor(std::string_view type, milliseconds window);

  const std::vector<P2PFrame>& skipped() const { return skipped_; }
  const P2PFrame& nodeHello() const { return nodeHello_; }
  std::string groupName() const { return tls_->groupName(); }
  int version() const { return tls_->version(); }
  std::string alpnSelected() const { return tls_->alpnSelected(); }
  std::string localAddr() const { return tls_->localAddr(); }  // "127.0.0.1:port" of this end
  ssl_st* ssl() const { return tls_->ssl(); }
  void close() { tls_->close(); }

 private:
  explicit P2PTestConn(std::unique_ptr<net::TlsConn> tls) : tls_(std::move(tls)) {}
  friend class P2PTestListener;
  std::unique_ptr<net::TlsConn> tls_;
  P2PFrame nodeHello_;
  std::vector<P2PFrame> skipped_;
};

// Listens on 127.0.0.1 (a free port) with a throwaway P-256 certificate, for the node to dial.
class P2PTestListener {
 public:
  ~P2PTestListener();
  static std::unique_ptr<P2PTestListener> listen(const PeerTLSOptions& opts = {});
  std::string addr() const;
  // Accepts one connection and runs the server side of the handshake.
  std::unique_ptr<P2PTestConn> accept(milliseconds timeout = milliseconds(10000), std::string* err = nullptr);
  // Accepts one TCP connection without TLS; true if one arrived in time (it is closed).
  bool acceptTcp(milliseconds timeout);

 private:
  P2PTestListener() = default;
  int fd_ = -1;
  int port_ = 0;
  PeerTLSOptions opts_;
  ssl_ctx_st* ctx_ = nullptr;
};

// A hello as the node's peers send it.
P2PFrame testHello(const std::string& peerID, const std::string& genesis = "", int64_t height = -1,
                   const std::string& headHash = "", double cumWork = 0, const std::string& listenAddr = "");
// "kiv-" and 24 random hex digits.
std::string testPeerID();

}  // namespace kiv::test
