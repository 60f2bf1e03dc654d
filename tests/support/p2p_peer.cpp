#include "core/openssl_error.hpp"
#include "p2p_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text.hpp"

namespace kiv::test {

namespace {

using Clock = std::chrono::steady_clock;

const unsigned char kAlpn[] = {11, 'k', 'i', 'v', '-', 'p', '2', 'p', '/', '1', '.', '2'};

std::string sslErr(const char* what) { return opensslErrorWith(what); }

int remainingMs(Clock::time_point until) {
  auto d = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

bool waitFd(int fd, short events, Clock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(until));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Drives an SSL call that may want to read or write until it succeeds, fails or time runs out.
template <class F>
int sslRetry(SSL* ssl, int fd, Clock::time_point until, F f, std::string* err) {
  for (;;) {
    int r = f();
    if (r > 0) return r;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ) {
      if (!waitFd(fd, POLLIN, until)) {
        if (err) *err = "timeout";
        return -1;
      }
      continue;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
      if (!waitFd(fd, POLLOUT, until)) {
        if (err) *err = "timeout";
        return -1;
      }
      continue;
    }
    if (err) *err = e == SSL_ERROR_ZERO_RETURN ? "EOF" : sslErr(e == SSL_ERROR_SYSCALL ? "syscall/EOF" : "ssl");
    return -1;
  }
}

ssl_ctx_st* makeCtx(bool server, const PeerTLSOptions& o, std::string* err) {
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!c) return nullptr;
  SSL_CTX_set_min_proto_version(c, o.minVersion);
  SSL_CTX_set_max_proto_version(c, o.maxVersion);
  if (SSL_CTX_set1_groups_list(c, o.groups.c_str()) != 1) {
    if (err) *err = sslErr("groups");
    SSL_CTX_free(c);
    return nullptr;
  }
  if (o.maxVersion < TLS1_3_VERSION) SSL_CTX_set_security_level(c, 0);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  if (!server && o.alpn) SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn);
  if (server) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kiv-test"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    X509_sign(x, key, EVP_sha256());
    SSL_CTX_use_certificate(c, x);
    SSL_CTX_use_PrivateKey(c, key);
    X509_free(x);
    EVP_PKEY_free(key);
    if (o.alpn)
      SSL_CTX_set_alpn_select_cb(
          c,
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) -> int {
            unsigned char* sel = nullptr;
            if (SSL_select_next_proto(&sel, outlen, kAlpn, sizeof kAlpn, in, inlen) != OPENSSL_NPN_NEGOTIATED)
              return SSL_TLSEXT_ERR_NOACK;
            *out = sel;
            return SSL_TLSEXT_ERR_OK;
          },
          nullptr);
  }
  return c;
}

void setNonBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

std::string testPeerID() {
  uint8_t b[12];
  RAND_bytes(b, sizeof b);
  return "kiv-" + hexEncode(b, sizeof b);
}

P2PFrame testHello(const std::string& peerID, const std::string& genesis, int64_t height, const std::string& headHash,
                   double cumWork, const std::string& listenAddr) {
  P2PFrame f;
  f.Type = "hello";
  f.Proto = "kiv-p2p/1.2";
  f.Version = "1.3.0";
  f.PeerID = peerID;
  f.Genesis = genesis;
  f.ListenAddr = listenAddr;
  f.Height = height;
  f.HeadHash = headHash;
  f.CumWork = cumWork;
  return f;
}

// ---------------------------------------------------------------- connection

P2PTestConn::~P2PTestConn() { close(); }

void P2PTestConn::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<P2PTestConn> P2PTestConn::dial(const std::string& hostPort, const PeerTLSOptions& opts,
                                               std::string* err, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  auto hp = splitHostPort(hostPort);
  if (!hp) {
    if (err) *err = "bad address";
    return nullptr;
  }
  std::string host = hp->host.empty() ? "127.0.0.1" : hp->host;
  if (host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res) != 0 || !res) {
    if (err) *err = "resolve";
    return nullptr;
  }
  std::unique_ptr<P2PTestConn> c(new P2PTestConn());
  c->fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setNonBlocking(c->fd_);
  int r = ::connect(c->fd_, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (r != 0 && errno != EINPROGRESS) {
    if (err) *err = std::string("connect: ") + strerror(errno);
    return nullptr;
  }
  if (r != 0) {
    if (!waitFd(c->fd_, POLLOUT, until)) {
      if (err) *err = "connect timeout";
      return nullptr;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(c->fd_, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) {
      if (err) *err = std::string("connect: ") + strerror(soerr);
      return nullptr;
    }
  }
  c->ctx_ = makeCtx(false, opts, err);
  if (!c->ctx_) return nullptr;
  c->ssl_ = SSL_new(c->ctx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_connect_state(c->ssl_);
  if (sslRetry(c->ssl_, c->fd_, until, [&] { return SSL_do_handshake(c->ssl_); }, err) <= 0) return nullptr;
  return c;
}

std::unique_ptr<P2PTestConn> P2PTestConn::join(const std::string& hostPort, const P2PFrame& hello, std::string* err) {
  auto c = dial(hostPort, {}, err);
  if (!c) return nullptr;
  if (!c->send(hello)) {
    if (err) *err = "send hello";
    return nullptr;
  }
  auto h = c->readFrame(milliseconds(10000), err);
  if (!h || h->Type != "hello") {
    if (err && h) *err = "first frame was " + h->Type;
    return nullptr;
  }
  c->nodeHello_ = *h;
  return c;
}

bool P2PTestConn::writeRaw(std::string_view bytes, milliseconds timeout) {
  if (!ssl_) return false;
  auto until = Clock::now() + timeout;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - off, 1 << 20);
    int n = sslRetry(ssl_, fd_, until, [&] { return SSL_write(ssl_, bytes.data() + off, static_cast<int>(chunk)); },
                     nullptr);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool P2PTestConn::sendText(std::string_view json) {
  std::string w(4, '\0');
  putFrameHeader(reinterpret_cast<uint8_t*>(w.data()), static_cast<uint32_t>(json.size()));
  w.append(json);
  return writeRaw(w);
}

bool P2PTestConn::send(const P2PFrame& f) {
  auto t = json::encode(f);
  return t && sendText(*t);
}

bool P2PTestConn::readExact(char* p, size_t n, Clock::time_point until, std::string* err) {
  size_t off = 0;
  while (off < n) {
    int r = sslRetry(ssl_, fd_, until, [&] { return SSL_read(ssl_, p + off, static_cast<int>(n - off)); }, err);
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

std::optional<P2PFrame> P2PTestConn::readFrame(milliseconds timeout, std::string* err) {
  if (!ssl_) {
    if (err) *err = "closed";
    return std::nullopt;
  }
  auto until = Clock::now() + timeout;
  uint8_t hdr[4];
  if (!readExact(reinterpret_cast<char*>(hdr), 4, until, err)) return std::nullopt;
  uint32_t n = getFrameHeader(hdr);
  if (auto e = checkFrameSize(n); !e.ok()) {
    if (err) *err = e.error().message();
    return std::nullopt;
  }
  std::string text(n, '\0');
  if (!readExact(text.data(), n, until, err)) return std::nullopt;
  auto f = decodeFrame(text);
  if (!f) {
    if (err) *err = f.error().message();
    return std::nullopt;
  }
  return std::move(f).value();
}

std::optional<P2PFrame> P2PTestConn::waitFor(std::string_view type, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = readFrame(left);
    if (!f) return std::nullopt;
    if (f->Type == type) return f;
    skipped_.push_back(std::move(*f));
  }
}

bool P2PTestConn::quietFor(std::string_view type, milliseconds window) {
  auto until = Clock::now() + window;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    std::string err;
    auto f = readFrame(left, &err);
    if (!f) return true;  // timed out (or closed) without that frame
    if (f->Type == type) return false;
    skipped_.push_back(std::move(*f));
  }
}

bool P2PTestConn::waitClosed(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    std::string err;
    auto f = readFrame(left, &err);
    if (!f) return err != "timeout";
    skipped_.push_back(std::move(*f));
  }
}

std::string P2PTestConn::groupName() const {
  if (!ssl_) return "";
  const char* g = SSL_get0_group_name(ssl_);
  return g ? g : "";
}

int P2PTestConn::version() const { return ssl_ ? SSL_version(ssl_) : 0; }

std::string P2PTestConn::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return joinHostPort(host, std::to_string(port));
}

// ---------------------------------------------------------------- listener

P2PTestListener::~P2PTestListener() {
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) SSL_CTX_free(ctx_);
}

std::unique_ptr<P2PTestListener> P2PTestListener::listen(const PeerTLSOptions& opts) {
  std::unique_ptr<P2PTestListener> l(new P2PTestListener());
  l->opts_ = opts;
  l->ctx_ = makeCtx(true, opts, nullptr);
  if (!l->ctx_) return nullptr;
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->fd_, 16) != 0) return nullptr;
  socklen_t len = sizeof a;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&a), &len);
  l->port_ = ntohs(a.sin_port);
  setNonBlocking(l->fd_);
  return l;
}

std::string P2PTestListener::addr() const { return "127.0.0.1:" + std::to_string(port_); }

bool P2PTestListener::acceptTcp(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  if (!waitFd(fd_, POLLIN, until)) return false;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

std::unique_ptr<P2PTestConn> P2PTestListener::accept(milliseconds timeout, std::string* err) {
  auto until = Clock::now() + timeout;
  if (!waitFd(fd_, POLLIN, until)) {
    if (err) *err = "accept timeout";
    return nullptr;
  }
  int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (cfd < 0) {
    if (err) *err = "accept";
    return nullptr;
  }
  std::unique_ptr<P2PTestConn> c(new P2PTestConn());
  c->fd_ = cfd;
  setNonBlocking(cfd);
  c->ssl_ = SSL_new(ctx_);
  SSL_set_fd(c->ssl_, cfd);
  SSL_set_accept_state(c->ssl_);
  if (sslRetry(c->ssl_, cfd, until, [&] { return SSL_do_handshake(c->ssl_); }, err) <= 0) return nullptr;
  return c;
}

}  // namespace kiv::test
