// A small blocking PQ-TLS connection over a non-blocking socket, every operation bounded by
// a deadline: the dialling side of the peer transport's TLS settings (or settings bent on
// purpose, to play refusing or outdated peers), and the listening side on an accepted
// socket. For tests and kiv-hostile; the node itself uses the asynchronous transport.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

struct ssl_st;
struct ssl_ctx_st;

namespace kiv::net {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct TlsPeerSettings {
  std::string groups = "X25519MLKEM768";  // OpenSSL group list
  int minVersion = 0x0304;                // TLS 1.3
  int maxVersion = 0x0304;
  bool alpn = true;  // offer (client) or select (server) "kiv-p2p/1.2"
  // With alpn: also offer (client, first) or prefer (server) the node-link protocol, as this
  // node does; without, the connection plays a peer that knows only the standard protocol.
  bool nodeLink = false;
  std::string sourceIP;  // dialling side: the local address to connect from (any when empty)
};

// A TLS context with these settings and no certificate check. The listening side gets a
// throwaway self-signed P-256 certificate. nullptr (and *err) on failure; free it with
// freeTlsContext.
ssl_ctx_st* newTlsContext(bool server, const TlsPeerSettings& settings, std::string* err);
void freeTlsContext(ssl_ctx_st* ctx);

// A TCP connection to host:port (a host name or a numeric address; an empty or wildcard
// host means 127.0.0.1), non-blocking with TCP_NODELAY, within the time. -1 and *err on
// failure.
// sourceIP: the local address to connect from (any when empty).
int tcpConnect(const std::string& hostPort, milliseconds timeout, std::string* err, const std::string& sourceIP = "");

// Waits until the peer closes fd (EOF or reset) or the deadline passes; true when closed.
// Whatever arrives meanwhile is read and dropped.
bool waitPeerClose(int fd, SteadyClock::time_point until);

class TlsConn {
 public:
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // TCP connect and the client side of the handshake, within the time.
  static std::unique_ptr<TlsConn> dial(const std::string& hostPort, const TlsPeerSettings& settings,
                                       milliseconds timeout, std::string* err);
  // The server side of the handshake on an accepted socket (taken over, closed on failure);
  // ctx from newTlsContext(true, ...) outlives the connection.
  static std::unique_ptr<TlsConn> accept(int fd, ssl_ctx_st* ctx, SteadyClock::time_point until, std::string* err);

  bool writeRaw(std::string_view bytes, milliseconds timeout = milliseconds(10000));
  // Exactly n bytes; false and *err ("timeout", "closed" or the TLS library's text).
  bool readExact(char* p, size_t n, SteadyClock::time_point until, std::string* err);
  // Reads and drops until the peer closes the connection; true if it did within the time.
  bool waitClosed(milliseconds timeout);

  std::string groupName() const;  // the negotiated key-exchange group
  std::string alpnSelected() const;  // the agreed application protocol, empty for none
  int version() const;
  std::string localAddr() const;  // "host:port" of this end
  ssl_st* ssl() const { return ssl_; }
  int fd() const { return fd_; }
  bool open() const { return ssl_ != nullptr; }
  void close();

 private:
  TlsConn() = default;
  int fd_ = -1;
  ssl_ctx_st* ownCtx_ = nullptr;  // the dialling side's own context
  ssl_st* ssl_ = nullptr;
};

}  // namespace kiv::net
