/*
 * Network tests get real node, hub and wallet programs here, run as child processes and questioned
 * over loopback by a small HTTP client on plain sockets. Node and Hub build a command line, start
 * the process and read its state through httpRequest, where a default HttpAnswer stands for any
 * failure to get an answer. A Node has to be started before it is waited for, queried or stopped,
 * while a Hub starts in its constructor. Link relays one TCP connection at a time to a target port
 * on a thread of its own, which an eventfd stops.
 */
#include "support/ports.hpp"
#include "net_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json_read.hpp"
#include "core/record.hpp"
#include "support/signing.hpp"

namespace kiv::net {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// Never negative, because poll takes a negative time-out as "wait for ever"; a deadline that has
// passed gives 0, a single look.
int msLeft(Clock::time_point end) {
  auto left = std::chrono::duration_cast<ms>(end - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// A non-blocking connection to a loopback port, or -1.
int connectLoopback(int port, Clock::time_point end) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopbackAddr(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (errno != EINPROGRESS) {
      ::close(fd);
      return -1;
    }
    // The connection is still being made. The socket turns writable on failure as well as on
    // success, so SO_ERROR has to tell which of the two it was.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, msLeft(end)) != 1 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

std::string lowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The body of a chunked message, or nullopt while it is incomplete.
std::optional<std::string> dechunk(std::string_view in) {
  // With "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, n is 5 and at becomes 3; 3 + 5 + 2 =
  // 10 bytes must be there before "hello" is taken. The next size is 0, which ends the body; what
  // follows it is not looked at.
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return std::nullopt;
    size_t n = std::strtoul(std::string(in.substr(at, eol - at)).c_str(), nullptr, 16);
    at = eol + 2;
    if (n == 0) return out;
    if (in.size() < at + n + 2) return std::nullopt;
    out.append(in.substr(at, n));
    at += n + 2;
  }
}

// Parses a whole answer; nullopt while more bytes are needed (or at the end, unreadable).
std::optional<HttpAnswer> parseAnswer(const std::string& raw, bool ended) {
  size_t headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  HttpAnswer a;
  if (raw.compare(0, 5, "HTTP/") != 0 || raw.size() < 12) return std::nullopt;
  a.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  std::string head = lowerAscii(raw.substr(0, headEnd));
  std::string_view rest = std::string_view(raw).substr(headEnd + 4);
  // Chunked coding is looked for first, since it overrides a Content-Length. The leading line
  // break ties the match to the start of a header line, and the head is in lower case, so the
  // server's spelling does not matter.
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    auto body = dechunk(rest);
    if (!body) return std::nullopt;
    a.body = std::move(*body);
    return a;
  }
  size_t cl = head.find("\r\ncontent-length:");
  if (cl != std::string::npos) {
    // 17 is the length of the searched text with its line break, so the number is read from just
    // after the colon; strtoul skips the space.
    size_t n = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    if (rest.size() < n) return std::nullopt;
    a.body = std::string(rest.substr(0, n));
    return a;
  }
  // Without a length the body runs until the peer closes, so it is complete only once the
  // connection has ended.
  if (!ended) return std::nullopt;
  a.body = std::string(rest);
  return a;
}

// One copy of kiv-node in a directory of its own, shared by every node of the run.
const fs::path& nodeBinary() {
  // Both statics are set up once, at the first call. The directory comes first because the link is
  // made in it, and it is also destroyed last. A hard link cannot cross file systems, in which
  // case the program is copied.
  static TempDir dir;
  static fs::path exe = [] {
    fs::path p = dir / "kiv-node";
    std::error_code ec;
    fs::create_hard_link(fs::path(KIV_BIN_DIR) / "kiv-node", p, ec);
    if (ec) fs::copy_file(fs::path(KIV_BIN_DIR) / "kiv-node", p);
    return p;
  }();
  return exe;
}

}  // namespace

int freePort() { return kiv::test::freeLoopbackPort(); }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// The condition is tried once more after the deadline, so a time-out of zero still gives one try.
// It runs many times and should be cheap to repeat.
bool waitUntil(const std::function<bool()>& pred, ms timeout) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

HttpAnswer httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                       ms timeout) {
  // One deadline covers connecting, sending and receiving together; each poll below gets only what
  // is left of it.
  auto end = Clock::now() + timeout;
  int fd = connectLoopback(port, end);
  if (fd < 0) return {};
  std::string rq = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  // A POST with an empty body still announces a length of 0.
  if (!body.empty() || method == "POST")
    rq += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  rq += "\r\n" + body;
  size_t sent = 0;
  while (sent < rq.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could end
    // the whole test program.
    ssize_t n = ::send(fd, rq.data() + sent, rq.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    if (n < 0 && errno == EAGAIN && ::poll(&p, 1, msLeft(end)) == 1) continue;
    ::close(fd);
    return {};
  }
  std::string raw;
  char buf[65536];
  std::optional<HttpAnswer> answer;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(end)) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) {
      // End of stream and a receive error both land here. What has arrived may still be a whole
      // answer, such as one without a stated length.
      answer = parseAnswer(raw, true);
      break;
    }
    raw.append(buf, size_t(n));
    // A complete answer ends the loop at once, without waiting for the server to close.
    if ((answer = parseAnswer(raw, false))) break;
  }
  ::close(fd);
  return answer.value_or(HttpAnswer{});
}

// ---- Node ----

Node::Node(std::string name) : name_(std::move(name)), p2pPort_(freePort()), bridgePort_(freePort()) {
  fs::create_directories(home_ / "data");
}

Node::~Node() {
  if (proc_ && proc_->running()) {
    proc_->signal(SIGKILL);
    proc_->wait(5s);
  }
}

void Node::writeChain(const std::vector<Block>& blocks) { test::writeChainFile(home_ / "data" / "chain.jsonl", blocks); }

void Node::start(std::vector<std::string> args) {
  ProcessSpec ps;
  ps.program = nodeBinary().string();
  // The peer-to-peer port is not among these arguments, so a test that needs it passes it in args,
  // which go after the fixed ones. A later call starts a new process with the same home directory
  // and ports.
  ps.args = {"--seeds=", "--data-dir", dataDir(), "--bridge-api", loopback(bridgePort_)};
  ps.args.insert(ps.args.end(), args.begin(), args.end());
  ps.env["HOME"] = home_.str();
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) ps.env[v] = std::nullopt;
  ps.cwd = home_.str();
  proc_ = std::make_unique<Process>(ps);
}

bool Node::waitReady(ms timeout) {
  // A process that has exited also ends the wait, so a crash at start does not use up the
  // time-out; the last check then turns it into false.
  return waitUntil([&] { return !proc_->running() || get("/status").status == 200; }, timeout) && proc_->running();
}

NodeStatus Node::status() {
  HttpAnswer a = get("/status");
  if (a.status != 200) return {};
  auto doc = json::parse(a.body);
  if (!doc) return {};
  NodeStatus s;
  std::string_view hash;
  // Each get yields an error code that is true on failure, so a single missing or mistyped field
  // gives a default status and not a half-filled one.
  if ((*doc)["height"].get(s.height) || (*doc)["headHash"].get(hash) || (*doc)["peerCount"].get(s.peerCount) ||
      (*doc)["mempoolCount"].get(s.mempoolCount) || (*doc)["banCount"].get(s.banCount) ||
      (*doc)["rejectedBlocks"].get(s.rejectedBlocks) || (*doc)["rejectedTxs"].get(s.rejectedTxs) || (*doc)["verifiedTxs"].get(s.verifiedTxs))
    return {};
  s.headHash = std::string(hash);
  s.ok = true;
  return s;
}

std::optional<Block> Node::blockCarrying(const std::string& txId) {
  // Pages start at 0, 200, 400 and so on; the step must equal the limit in the request, or blocks
  // would be skipped or read twice.
  for (int64_t from = 0; from < 100000; from += 200) {
    HttpAnswer a = get("/blocks?from=" + std::to_string(from) + "&limit=200");
    if (a.status != 200) return std::nullopt;
    auto doc = json::parse(a.body);
    if (!doc) return std::nullopt;
    simdjson::dom::array blocks;
    if ((*doc)["blocks"].get(blocks)) return std::nullopt;  // null: past the head
    for (auto b : blocks) {
      simdjson::dom::array ids;
      if (b["txIds"].get(ids)) continue;
      for (auto id : ids) {
        std::string_view v;
        if (id.get(v) || v != txId) continue;
        // The element is turned back into JSON text, because the Block decoder takes text and not
        // a parsed element.
        auto block = json::decode<Block>(simdjson::to_string(b));
        if (block) return std::move(block).value();
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<int> Node::stop(int sig, ms timeout) {
  proc_->signal(sig);
  return proc_->wait(timeout);
}

std::string Node::output() const {
  if (!proc_) return name_ + ": not started\n";
  return name_ + " stdout:\n" + proc_->text(Stream::Out) + name_ + " stderr:\n" + proc_->text(Stream::Err);
}

// ---- Hub ----

Hub::Hub(int difficultyBits, int port, const std::vector<Block>& chain) {
  // The chain file has to be in place before the process starts with its path. An empty chain
  // writes no file.
  if (!chain.empty()) test::writeChainFile(dir_ / "hub.jsonl", chain);
  ProcessSpec ps;
  ps.program = std::string(KIV_BIN_DIR) + "/kiv-hub";
  ps.args = {"--listen", loopback(port), "--difficulty-bits", std::to_string(difficultyBits),
               "--data-file", (dir_ / "hub.jsonl").string(), "--test-routes"};
  proc_ = std::make_unique<Process>(ps);
  auto line = proc_->readLine(Stream::Out, 20s);
  const std::string mark = "listening on http://";
  // If the line does not come or reads otherwise, the constructor returns without an exception and
  // leaves the URL and port as they were; output() then helps to find out why.
  if (!line || line->find(mark) == std::string::npos) return;
  std::string rest = line->substr(line->find(mark) + mark.size());
  rest = rest.substr(0, rest.find(' '));
  url_ = "http://" + rest;
  port_ = std::atoi(rest.substr(rest.rfind(':') + 1).c_str());
}

Hub::~Hub() {
  if (proc_->running()) {
    proc_->signal(SIGTERM);
    if (!proc_->wait(5s)) proc_->signal(SIGKILL);
    proc_->wait(5s);
  }
}

int64_t Hub::height() {
  HttpAnswer a = httpRequest(port_, "GET", "/test/stats");
  // -2 means that no height could be read, whether the request failed or the answer was unusable.
  if (a.status != 200) return -2;
  auto doc = json::parse(a.body);
  int64_t h = -2;
  if (!doc || (*doc)["height"].get(h)) return -2;
  return h;
}

bool Hub::setMode(const std::string& mode) {
  return httpRequest(port_, "POST", "/test/mode", "{\"mode\":\"" + mode + "\"}").status == 200;
}

std::string Hub::output() const { return "hub stdout:\n" + proc_->text(Stream::Out) + "hub stderr:\n" + proc_->text(Stream::Err); }

// ---- Link ----

Link::Link(int targetPort) : target_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddr(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error(std::string("link: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket was bound to port 0, so the number the system chose is known only after
  // getsockname.
  port_ = ntohs(a.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because run() uses both descriptors as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

Link::~Link() {
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
  // The thread must be gone before the descriptors are closed, since it polls them until it sees
  // the stop signal.
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void Link::run() {
  int side[2] = {-1, -1};  // the accepted connection and the one to the target
  auto drop = [&] {
    for (int& fd : side) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd fds[4] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {side[0], POLLIN, 0}, {side[1], POLLIN, 0}};
    // The two sides are either both open or both -1. Without a connection only the stop and
    // listening descriptors are polled.
    int n = side[0] >= 0 ? 4 : 2;
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (int i = 0; i < 2 && n == 4; ++i) {
      if (!fds[2 + i].revents) continue;
      // Hang-ups and errors come this way too: recv then gives 0 or -1, and both sides are closed.
      // An end of stream from one side thus ends both directions.
      ssize_t got = ::recv(side[i], buf.data(), buf.size(), 0);
      bool ok = got > 0;
      for (ssize_t off = 0; ok && off < got;) {
        // A send may take only part of the data, so the rest is offered again from off until all
        // of it has gone.
        ssize_t w = ::send(side[1 - i], buf.data() + off, size_t(got - off), MSG_NOSIGNAL);
        ok = w > 0;
        off += w;
      }
      if (!ok) {
        drop();
        // Both descriptors are closed by now, so the poll result for the other side no longer
        // applies.
        break;
      }
    }
    if (fds[1].revents & POLLIN) {
      // Accepting even while busy is needed: a connection left in the queue would make poll return
      // at once, over and over.
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (side[0] >= 0) {  // busy: one connection at a time
        ::close(c);
        continue;
      }
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopbackAddr(target_);
      // When nothing listens at the target, the caller is simply closed. The link keeps running,
      // so a later attempt succeeds once the target is up.
      if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(t);
        ::close(c);
        continue;
      }
      // A stalled node must not hold this thread (and the test's teardown) for long.
      timeval tv{5, 0};
      for (int fd : {c, t}) ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      side[0] = c;
      side[1] = t;
    }
  }
  drop();
}

// ---- the rest ----

test::RunResult runWallet(std::vector<std::string> args) {
  ProcessSpec ps;
  ps.program = std::string(KIV_BIN_DIR) + "/kiv-wallet";
  ps.args = std::move(args);
  return test::runProcess(ps, {}, 20s);
}

std::string encodeBlock(const Block& b) { return json::encode(b).value(); }
std::string encodeTx(const P2PTx& tx) { return json::encode(tx).value(); }

}  // namespace kiv::net
