/*
 * Plays the far end of a node connection for tests, either dialling the node or listening for its
 * dial. Both ways yield a connection object over one blocking TLS session, through which a test
 * sends frames and reads them one at a time. Waits for a frame type or a close turn their timeout
 * into a fixed deadline, so a stream of unrelated frames cannot stretch them, and the frames
 * passed over are kept in order for later checks.
 */
#include "p2p_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"
#include "p2p/blocking_frames.hpp"

namespace kiv::test {

namespace {

using Clock = std::chrono::steady_clock;

// A signal may interrupt poll(), so the time left is worked out anew from the deadline on each
// turn. A deadline already past becomes 0, which still polls once; a negative value would make
// poll() wait without limit.
bool waitReadable(int fd, Clock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left < 0 ? 0 : static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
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

std::unique_ptr<P2PTestConn> P2PTestConn::dial(const std::string& hostPort, const PeerTLSOptions& opts,
                                               std::string* err, milliseconds timeout) {
  auto tls = net::TlsConn::dial(hostPort, opts, timeout, err);
  if (!tls) return nullptr;
  return std::unique_ptr<P2PTestConn>(new P2PTestConn(std::move(tls)));
}

// The hello goes out first, and the node's own hello must be the first frame back, within 10
// seconds. Any other type ends the attempt, with that type named in err.
std::unique_ptr<P2PTestConn> P2PTestConn::join(const std::string& hostPort, const P2PFrame& hello, std::string* err,
                                               const PeerTLSOptions& opts) {
  auto c = dial(hostPort, opts, err);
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

bool P2PTestConn::writeRaw(std::string_view bytes, milliseconds timeout) { return tls_->writeRaw(bytes, timeout); }

bool P2PTestConn::sendText(std::string_view json) { return sendFrameText(*tls_, json); }

bool P2PTestConn::send(const P2PFrame& f) { return sendFrame(*tls_, f); }

std::optional<P2PFrame> P2PTestConn::readFrame(milliseconds timeout, std::string* err) {
  // Qualified, because the member function of the same name hides the free one.
  return kiv::readFrame(*tls_, Clock::now() + timeout, err);
}

std::optional<P2PFrame> P2PTestConn::waitFor(std::string_view type, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    // With a 5000 ms timeout and an unrelated frame after 2000 ms, the next read gets about 3000
    // ms.
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = readFrame(left);
    if (!f) return std::nullopt;
    if (f->Type == type) return f;
    skipped_.push_back(std::move(*f));
  }
}

std::optional<LinkFrame> P2PTestConn::waitForLink(std::string_view type, milliseconds timeout) {
  auto until = Clock::now() + timeout;
  for (;;) {
    auto text = readFrameText(*tls_, until, nullptr);
    if (!text) return std::nullopt;
    // Decoded first as an ordinary frame to learn its type, which also lets a frame of another
    // type go to skipped_; only a match is decoded again as a link frame.
    auto f = decodeFrame(*text);
    if (!f) return std::nullopt;
    if (f->Type == type) {
      auto lf = decodeLinkFrame(*text);
      if (!lf) return std::nullopt;
      return std::move(lf).value();
    }
    skipped_.push_back(std::move(f).value());
  }
}

bool P2PTestConn::sendLink(const LinkFrame& f) {
  auto text = json::encode(f);
  return text && sendFrameText(*tls_, *text);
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
    // A timeout means the connection is still open; any other read failure ends the wait as
    // closed.
    if (!f) return err != "timeout";
    skipped_.push_back(std::move(*f));
  }
}

// ---------------------------------------------------------------- listener

P2PTestListener::~P2PTestListener() {
  // Also runs when listen() gives up halfway, so fd_ may still be -1 and ctx_ null.
  if (fd_ >= 0) ::close(fd_);
  if (ctx_) net::freeTlsContext(ctx_);
}

std::unique_ptr<P2PTestListener> P2PTestListener::listen(const PeerTLSOptions& opts) {
  std::unique_ptr<P2PTestListener> l(new P2PTestListener());
  l->opts_ = opts;
  l->ctx_ = net::newTlsContext(true, opts, nullptr);
  if (!l->ctx_) return nullptr;
  l->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(l->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l->fd_, 16) != 0) return nullptr;
  socklen_t len = sizeof a;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&a), &len);
  l->port_ = ntohs(a.sin_port);
  return l;
}

std::string P2PTestListener::addr() const { return "127.0.0.1:" + std::to_string(port_); }

bool P2PTestListener::acceptTcp(milliseconds timeout) {
  auto until = Clock::now() + timeout;
  if (!waitReadable(fd_, until)) return false;
  int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ::close(c);
  return true;
}

std::unique_ptr<P2PTestConn> P2PTestListener::accept(milliseconds timeout, std::string* err) {
  auto until = Clock::now() + timeout;
  if (!waitReadable(fd_, until)) {
    if (err) *err = "accept timeout";
    return nullptr;
  }
  // The listening socket is non-blocking, so a connection that vanishes after poll() makes
  // accept4() fail instead of hanging past the deadline.
  int cfd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (cfd < 0) {
    if (err) *err = "accept";
    return nullptr;
  }
  // The handshake gets what is left of the same deadline: with 10000 ms allowed and 4000 ms spent
  // waiting, about 6000 ms remain.
  auto tls = net::TlsConn::accept(cfd, ctx_, until, err);
  if (!tls) return nullptr;
  return std::unique_ptr<P2PTestConn>(new P2PTestConn(std::move(tls)));
}

}  // namespace kiv::test
