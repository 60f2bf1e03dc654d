/*
 * Gives TLS connections blocking calls with deadlines, on non-blocking sockets and poll.
 * TlsConn::dial makes its own context, connects through tcpConnect and runs the handshake, while
 * TlsConn::accept does the handshake on a socket and context handed to it. Handshakes, reads and
 * writes go through sslRetry, which waits in waitFd for a fixed end time, so partial progress
 * never extends it. A dialled connection owns its context and socket; an accepted one owns only
 * the socket, and its context stays with the caller.
 */
#include "net/tls_conn.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/openssl_error.hpp"
#include "core/text.hpp"
#include "net/host_port.hpp"
#include "net/tls.hpp"

namespace kiv::net {

namespace {

const std::string kStandardAlpn = alpnWire(false);
const std::string kNodeLinkAlpn = alpnWire(true);

// Whole milliseconds, cut downwards. A past deadline gives 0, so that poll checks once and
// returns; a negative number would make it wait forever.
int msLeft(SteadyClock::time_point until) {
  auto d = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now()).count();
  return d < 0 ? 0 : static_cast<int>(d);
}

// True means only that the next call on fd has something to act on: poll also returns a positive
// count for an error or a hang-up. After an interrupting signal the time left is computed afresh.
bool waitFd(int fd, short events, SteadyClock::time_point until) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(until));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// Drives an SSL call that may want to read or write until it succeeds, fails or time runs
// out; *err says which failure ("timeout", "closed", or the TLS library's text).
template <class F>
bool sslRetry(SSL* ssl, int fd, SteadyClock::time_point until, F f, std::string* err) {
  for (;;) {
    int r = f();
    if (r > 0) return true;
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The wait follows what OpenSSL asks for, not the kind of call: a read may need the socket
      // writable, and a write may need it readable.
      if (waitFd(fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) continue;
      if (err) *err = "timeout";
      return false;
    }
    if (err) *err = e == SSL_ERROR_ZERO_RETURN || e == SSL_ERROR_SYSCALL ? "closed" : opensslErrorWith("TLS");
    // SSL_get_error also looks at this thread's error queue, so an entry left behind could make a
    // later call look failed.
    ERR_clear_error();
    return false;
  }
}

// Here a client that offers nothing matching is not refused: NOACK lets the handshake go on
// without a protocol, and alpnSelected then returns an empty string.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned>(wire->size()), in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

// Makes a new key and a certificate signed with it for this one context, valid from an hour ago
// until 86400 seconds, one day, from now.
bool useThrowawayCertificate(SSL_CTX* c) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  bool ok = key && x;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(x), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("kiv-test"), -1, -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(x));
    X509_set_pubkey(x, key);
    ok = X509_sign(x, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(c, x) == 1 &&
         SSL_CTX_use_PrivateKey(c, key) == 1;
  }
  // The context holds its own references by now, so the local ones are dropped on success and
  // failure alike. Both free functions accept null, which covers a failed creation.
  X509_free(x);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace

ssl_ctx_st* newTlsContext(bool server, const TlsPeerSettings& o, std::string* err) {
  SSL_CTX* c = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  // Takes the error text before freeing the context. SSL_CTX_free accepts null, so this also
  // serves when the context could not be created.
  auto fail = [&](const char* what) -> SSL_CTX* {
    if (err) *err = opensslErrorWith(what);
    SSL_CTX_free(c);
    return nullptr;
  };
  if (!c) return fail("TLS context");
  SSL_CTX_set_min_proto_version(c, o.minVersion);
  SSL_CTX_set_max_proto_version(c, o.maxVersion);
  if (SSL_CTX_set1_groups_list(c, o.groups.c_str()) != 1) return fail("groups");
  // Level 0 lifts OpenSSL's strength limits, which can otherwise refuse algorithms that older
  // protocol versions depend on, such as SHA-1 signatures in TLS 1.0 and 1.1.
  if (o.maxVersion < TLS1_3_VERSION) SSL_CTX_set_security_level(c, 0);
  SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
  const std::string& alpn = o.nodeLink ? kNodeLinkAlpn : kStandardAlpn;
  if (!server && o.alpn)
    SSL_CTX_set_alpn_protos(c, reinterpret_cast<const unsigned char*>(alpn.data()), static_cast<unsigned>(alpn.size()));
  if (server) {
    if (!useThrowawayCertificate(c)) return fail("certificate");
    // The callback keeps the address of alpn, which refers to one of the file-level strings and so
    // outlives this call.
    if (o.alpn) SSL_CTX_set_alpn_select_cb(c, selectAlpn, const_cast<std::string*>(&alpn));
  }
  return c;
}

void freeTlsContext(ssl_ctx_st* ctx) { SSL_CTX_free(ctx); }

int tcpConnect(const std::string& hostPort, milliseconds timeout, std::string* err, const std::string& sourceIP) {
  // Name resolution blocks for as long as the resolver takes, and that time is taken from what is
  // left for the connect.
  auto until = SteadyClock::now() + timeout;
  auto hp = splitHostPort(hostPort);
  if (!hp) {
    if (err) *err = "bad address " + hostPort;
    return -1;
  }
  if (auto bad = portProblem(hp->port, false)) {
    if (err) *err = "bad address " + hostPort + ": " + *bad;
    return -1;
  }
  std::string host = hp->host;
  // A wildcard or missing host, as in ":8080", names no machine to dial, so it becomes the IPv4
  // loopback address, for "::" too.
  if (host.empty() || host == "::" || host == "0.0.0.0") host = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res) != 0 || !res) {
    if (err) *err = "cannot resolve " + hostPort;
    return -1;
  }
  // Only the first address the resolver returns is tried.
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (err) *err = std::string("socket: ") + std::strerror(errno);
    ::freeaddrinfo(res);
    return -1;
  }
  if (!sourceIP.empty()) {
    addrinfo shints{};
    // The source must be of the target's family, or bind would fail on this socket. It must also
    // be a numeric address, and port "0" lets the system choose one.
    shints.ai_family = res->ai_family;
    shints.ai_socktype = SOCK_STREAM;
    shints.ai_flags = AI_NUMERICHOST;
    addrinfo* src = nullptr;
    bool bound = ::getaddrinfo(sourceIP.c_str(), "0", &shints, &src) == 0 && src &&
                 ::bind(fd, src->ai_addr, src->ai_addrlen) == 0;
    if (src) ::freeaddrinfo(src);
    if (!bound) {
      if (err) *err = "bind " + sourceIP + ": " + std::strerror(errno);
      ::freeaddrinfo(res);
      ::close(fd);
      return -1;
    }
  }
  int rc = ::connect(fd, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0 && errno != EINPROGRESS) {
    if (err) *err = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  // The connect is still under way. Writability says only that it has ended, and SO_ERROR then
  // tells whether it succeeded.
  if (rc != 0) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    bool ready = waitFd(fd, POLLOUT, until);
    if (!ready || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) {
      if (err) *err = !ready ? "connect timed out" : std::string("connect: ") + std::strerror(soErr);
      ::close(fd);
      return -1;
    }
  }
  // Small writes go out at once instead of waiting for earlier data to be acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads and drops what arrives, because the end of the stream shows only after the bytes before it
// are consumed.
bool waitPeerClose(int fd, SteadyClock::time_point until) {
  char buf[4096];
  for (;;) {
    if (!waitFd(fd, POLLIN, until)) return false;
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0 && errno != EAGAIN && errno != EINTR) return true;  // a reset counts as closed
  }
}

TlsConn::~TlsConn() { close(); }

// Resetting each member makes a second call harmless, including the destructor's. SSL_free leaves
// the socket open, since SSL_set_fd does not hand it over, so it is closed here. No TLS close
// alert is sent; the peer sees just the TCP connection end.
void TlsConn::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (ownCtx_) SSL_CTX_free(ownCtx_);
  ownCtx_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::unique_ptr<TlsConn> TlsConn::dial(const std::string& hostPort, const TlsPeerSettings& settings,
                                       milliseconds timeout, std::string* err) {
  // Connecting and the handshake share this deadline: with a 5000 ms timeout and 3000 ms spent on
  // connecting, about 2000 ms remain for the handshake.
  auto until = SteadyClock::now() + timeout;
  // The object owns what is stored in it from here on, so an early return releases it through the
  // destructor.
  std::unique_ptr<TlsConn> c(new TlsConn());
  c->ownCtx_ = newTlsContext(false, settings, err);
  if (!c->ownCtx_) return nullptr;
  c->fd_ = tcpConnect(hostPort, timeout, err, settings.sourceIP);
  if (c->fd_ < 0) return nullptr;
  c->ssl_ = SSL_new(c->ownCtx_);
  SSL_set_fd(c->ssl_, c->fd_);
  SSL_set_connect_state(c->ssl_);
  std::string why;
  if (!sslRetry(c->ssl_, c->fd_, until, [&] { return SSL_do_handshake(c->ssl_); }, &why)) {
    if (err) *err = why == "timeout" ? "TLS handshake timed out" : "TLS handshake: " + why;
    return nullptr;
  }
  return c;
}

// Takes over fd at once, so a failed handshake closes it as well; the caller must not. The socket
// must already be non-blocking, or the SSL calls would wait in the kernel and the deadline would
// not apply.
std::unique_ptr<TlsConn> TlsConn::accept(int fd, ssl_ctx_st* ctx, SteadyClock::time_point until, std::string* err) {
  std::unique_ptr<TlsConn> c(new TlsConn());
  c->fd_ = fd;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->ssl_ = SSL_new(ctx);
  SSL_set_fd(c->ssl_, fd);
  SSL_set_accept_state(c->ssl_);
  std::string why;
  if (!sslRetry(c->ssl_, fd, until, [&] { return SSL_do_handshake(c->ssl_); }, &why)) {
    if (err) *err = why == "timeout" ? "TLS handshake timed out" : "TLS handshake: " + why;
    return nullptr;
  }
  return c;
}

bool TlsConn::writeRaw(std::string_view bytes, milliseconds timeout) {
  if (!ssl_) return false;
  auto until = SteadyClock::now() + timeout;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t done = 0;
    // A retry repeats the call with the same pointer and length, as OpenSSL requires after an
    // unfinished write; off moves only on success. When this gives up, part of the bytes may
    // already have been sent.
    if (!sslRetry(ssl_, fd_, until, [&] { return SSL_write_ex(ssl_, bytes.data() + off, bytes.size() - off, &done); },
                  nullptr))
      return false;
    off += done;
  }
  return true;
}

// Succeeds only with all n bytes. After a failure p may hold some of them, but their number is not
// reported, so the caller cannot resume the read.
bool TlsConn::readExact(char* p, size_t n, SteadyClock::time_point until, std::string* err) {
  if (!ssl_) {
    if (err) *err = "closed";
    return false;
  }
  size_t off = 0;
  while (off < n) {
    size_t got = 0;
    if (!sslRetry(ssl_, fd_, until, [&] { return SSL_read_ex(ssl_, p + off, n - off, &got); }, err)) return false;
    off += got;
  }
  return true;
}

bool TlsConn::waitClosed(milliseconds timeout) {
  if (!ssl_) return true;
  auto until = SteadyClock::now() + timeout;
  char buf[16384];
  for (;;) {
    size_t got = 0;
    std::string why;
    if (sslRetry(ssl_, fd_, until, [&] { return SSL_read_ex(ssl_, buf, sizeof buf, &got); }, &why)) continue;
    // A failed read other than a time-out, a TLS error included, counts as closed.
    return why != "timeout";
  }
}

// Asking for the group needs a finished handshake, and dial and accept return a connection only
// after one.
std::string TlsConn::groupName() const {
  if (!ssl_) return "";
  const char* g = SSL_get0_group_name(ssl_);
  return g ? g : "";
}

int TlsConn::version() const { return ssl_ ? SSL_version(ssl_) : 0; }

std::string TlsConn::alpnSelected() const {
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  if (ssl_) SSL_get0_alpn_selected(ssl_, &p, &n);
  // Copied out because p points into memory that belongs to ssl_ and goes away with it.
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string TlsConn::localAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // After close the descriptor is -1, so this fails and the result is empty.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    // The port is in network byte order. Without ntohs a little-endian machine would read 8080
    // (0x1F90) as 36895 (0x901F).
    port = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  return joinHostPort(host, std::to_string(port));
}

}  // namespace kiv::net
