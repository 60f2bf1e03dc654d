/*
 * Runs kiv-node, kiv-hub and kiv-wallet as child processes for the network tests and talks to the
 * first two over loopback HTTP. A Node picks its ports when constructed, may be given a chain
 * file, and is then started and polled through its bridge API; a Hub starts in its constructor and
 * learns its address from its own output. Queries report failure as a plain value, so a test can
 * repeat them until a condition holds. Link forwards TCP connections to a port from a thread of
 * its own, which its destructor stops and joins.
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

#include "core/context.hpp"
#include "core/json_read.hpp"
#include "core/record.hpp"
#include "net/http_client.hpp"
#include "support/signing.hpp"

namespace kiv::net {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the port in host byte order. Port 0 lets bind pick a free one, as Link does.
sockaddr_in loopbackAddr(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  return a;
}

// One copy of kiv-node in a directory of its own, shared by every node of the run.
const fs::path& nodeBinary() {
  // Function statics are set up once, on the first call, and live until the program ends. The
  // directory comes first because the initializer of exe uses it.
  static TempDir dir;
  static fs::path exe = [] {
    fs::path p = dir / "kiv-node";
    std::error_code ec;
    // A hard link costs no copying but cannot cross file systems, for example from a build disk to
    // a tmpfs. The error code overload keeps that case from throwing, and a real copy is made
    // instead.
    fs::create_hard_link(fs::path(KIV_BIN_DIR) / "kiv-node", p, ec);
    if (ec) fs::copy_file(fs::path(KIV_BIN_DIR) / "kiv-node", p);
    return p;
  }();
  return exe;
}

}  // namespace

int freePort() { return kiv::test::freeLoopbackPort(); }

std::string loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

HttpAnswer httpRequest(int port, const std::string& method, const std::string& target, const std::string& body,
                       ms timeout) {
  HttpClientOptions opts;
  opts.timeout = timeout;
  HttpClient client(opts);
  HttpRequest rq;
  rq.method = method;
  rq.url = "http://" + loopback(port) + target;
  // A POST is sent as JSON even when its body is empty, while a GET without a body carries no
  // content type.
  if (!body.empty() || method == "POST") {
    rq.contentType = "application/json";
    rq.body = body;
  }
  rq.bodyLimit = size_t(256) << 20;  // whole pages of large blocks
  HttpResponse r = client.send(Context(), rq);
  // A failed or cut reply becomes a default answer, so that callers testing for status 200 never
  // parse half a body.
  if (!r.err.ok() || r.cut) return {};
  return HttpAnswer{r.status, std::move(r.body)};
}

// ---- Node ----

Node::Node(std::string name) : name_(std::move(name)), p2pPort_(freePort()), bridgePort_(freePort()) {
  // Created now rather than at start, so that writeChain can place a chain file before the node
  // runs. The ports are also fixed by this point, which lets tests name nodes as each other's
  // peers before any of them is started.
  fs::create_directories(home_ / "data");
}

Node::~Node() {
  // Clean-up for a test that ended early; stop() is the orderly way. The wait matters because
  // home_ is destroyed only after this body, when the process should no longer be using it.
  if (proc_ && proc_->running()) {
    proc_->signal(SIGKILL);
    proc_->wait(5s);
  }
}

void Node::writeChain(const std::vector<Block>& blocks) { test::writeChainFile(home_ / "data" / "chain.jsonl", blocks); }

void Node::start(std::vector<std::string> args) {
  ProcessSpec ps;
  ps.program = nodeBinary().string();
  // Options every node needs come first and the caller's follow.
  ps.args = {"--seeds=", "--data-dir", dataDir(), "--bridge-api", loopback(bridgePort_)};
  ps.args.insert(ps.args.end(), args.begin(), args.end());
  ps.env["HOME"] = home_.str();
  // These variables select the language of system messages, so a value from the tester's shell
  // could change texts that the tests compare.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) ps.env[v] = std::nullopt;
  ps.cwd = home_.str();
  // The new process is created before the old one is released, so a restart must stop the node
  // first: both would use the same ports and data directory.
  proc_ = std::make_unique<Process>(ps);
}

bool Node::waitReady(ms timeout) {
  // The condition also holds once the process has exited, which ends the wait early for a node
  // that failed to start. The second check of running() then turns that case into false.
  return waitUntil([&] { return !proc_->running() || get("/status").status == 200; }, timeout) && proc_->running();
}

NodeStatus Node::status() {
  HttpAnswer a = get("/status");
  if (a.status != 200) return {};
  auto doc = json::parse(a.body);
  if (!doc) return {};
  NodeStatus s;
  std::string_view hash;
  // Each get returns an error code that is true on failure, so one missing or mistyped field
  // discards the whole status rather than returning a half-filled one.
  if ((*doc)["height"].get(s.height) || (*doc)["headHash"].get(hash) || (*doc)["peerCount"].get(s.peerCount) ||
      (*doc)["mempoolCount"].get(s.mempoolCount) || (*doc)["banCount"].get(s.banCount) ||
      (*doc)["rejectedBlocks"].get(s.rejectedBlocks) || (*doc)["rejectedTxs"].get(s.rejectedTxs) || (*doc)["verifiedTxs"].get(s.verifiedTxs))
    return {};
  // The view points into the parsed document, which goes away on return, so the hash is copied.
  s.headHash = std::string(hash);
  s.ok = true;
  return s;
}

std::optional<Block> Node::blockCarrying(const std::string& txId) {
  // Walks the chain in pages of 200 from the genesis block: 0, 200, 400 and so on. The bound of
  // 100000 ends the search should the node never report the end of its chain.
  for (int64_t from = 0; from < 100000; from += 200) {
    HttpAnswer a = get("/blocks?from=" + std::to_string(from) + "&limit=200");
    if (a.status != 200) return std::nullopt;
    auto doc = json::parse(a.body);
    if (!doc) return std::nullopt;
    simdjson::dom::array blocks;
    if ((*doc)["blocks"].get(blocks)) return std::nullopt;  // null: past the head
    for (auto b : blocks) {
      simdjson::dom::array ids;
      // A block without a list of transfer ids cannot be the one sought, so it is skipped and the
      // search goes on.
      if (b["txIds"].get(ids)) continue;
      for (auto id : ids) {
        std::string_view v;
        if (id.get(v) || v != txId) continue;
        auto block = json::decode<Block>(simdjson::to_string(b));
        if (block) return std::move(block).value();
        // The block was found but does not decode; looking further would not help.
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

std::optional<int> Node::stop(int sig, ms timeout) {
  // An empty result means the node outlived the timeout. It is then still running, and the
  // destructor kills it.
  proc_->signal(sig);
  return proc_->wait(timeout);
}

std::string Node::output() const {
  if (!proc_) return name_ + ": not started\n";
  return name_ + " stdout:\n" + proc_->text(Stream::Out) + name_ + " stderr:\n" + proc_->text(Stream::Err);
}

// ---- Hub ----

Hub::Hub(int difficultyBits, int port, const std::vector<Block>& chain) {
  // With an empty chain no file is written, and the hub is given a path that does not exist yet.
  if (!chain.empty()) test::writeChainFile(dir_ / "hub.jsonl", chain);
  ProcessSpec ps;
  ps.program = std::string(KIV_BIN_DIR) + "/kiv-hub";
  // The test routes are required by height() and setMode().
  ps.args = {"--listen", loopback(port), "--difficulty-bits", std::to_string(difficultyBits),
               "--data-file", (dir_ / "hub.jsonl").string(), "--test-routes"};
  proc_ = std::make_unique<Process>(ps);
  auto line = proc_->readLine(Stream::Out, 20s);
  const std::string mark = "listening on http://";
  // Leaves url_ empty, which is how tests detect that the hub did not start.
  if (!line || line->find(mark) == std::string::npos) return;
  std::string rest = line->substr(line->find(mark) + mark.size());
  rest = rest.substr(0, rest.find(' '));
  url_ = "http://" + rest;
  port_ = std::atoi(rest.substr(rest.rfind(':') + 1).c_str());
}

Hub::~Hub() {
  if (proc_->running()) {
    proc_->signal(SIGTERM);
    // The hub gets 5 seconds to stop in order before it is killed.
    if (!proc_->wait(5s)) proc_->signal(SIGKILL);
    proc_->wait(5s);
  }
}

int64_t Hub::height() {
  HttpAnswer a = httpRequest(port_, "GET", "/test/stats");
  // -2 means no usable answer. It differs from the -1 of an empty chain and stays below any height
  // a test waits for.
  if (a.status != 200) return -2;
  auto doc = json::parse(a.body);
  int64_t h = -2;
  if (!doc || (*doc)["height"].get(h)) return -2;
  return h;
}

bool Hub::setMode(const std::string& mode) {
  // The mode is placed in the JSON text unescaped, so it must not contain quotes or backslashes.
  return httpRequest(port_, "POST", "/test/mode", "{\"mode\":\"" + mode + "\"}").status == 200;
}

std::string Hub::output() const { return "hub stdout:\n" + proc_->text(Stream::Out) + "hub stderr:\n" + proc_->text(Stream::Err); }

// ---- Link ----

Link::Link(int targetPort) : target_(targetPort) {
  // Close-on-exec keeps the socket out of the node processes, which would otherwise hold the port
  // open after the link is gone.
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopbackAddr(0);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0)
    throw std::runtime_error(std::string("link: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // The thread polls without a time limit, so it needs a descriptor that can wake it for the stop.
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, because run() uses both descriptors as soon as it begins.
  thread_ = std::thread([this] { run(); });
}

Link::~Link() {
  uint64_t one = 1;
  // Any non-zero value makes the eventfd readable and so ends run(). The join must come before the
  // closes, or the thread could poll a closed or reused descriptor.
  [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
  thread_.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void Link::run() {
  int side[2] = {-1, -1};  // the accepted connection and the one to the target
  // Both sides always close together, and -1 marks the link as idle again.
  auto drop = [&] {
    for (int& fd : side) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  };
  std::vector<char> buf(1 << 16);
  for (;;) {
    pollfd fds[4] = {{stopFd_, POLLIN, 0}, {listenFd_, POLLIN, 0}, {side[0], POLLIN, 0}, {side[1], POLLIN, 0}};
    // Without a connection only the stop and listen descriptors are polled; the same count guards
    // the forwarding loop below.
    int n = side[0] >= 0 ? 4 : 2;
    if (::poll(fds, nfds_t(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    for (int i = 0; i < 2 && n == 4; ++i) {
      // Hang-ups and errors are reported here too, even though only POLLIN was asked for. The recv
      // then returns 0 or -1, which leads to drop().
      if (!fds[2 + i].revents) continue;
      ssize_t got = ::recv(side[i], buf.data(), buf.size(), 0);
      bool ok = got > 0;
      for (ssize_t off = 0; ok && off < got;) {
        // A send may take only part: of 65536 bytes it might accept 40000, and the next pass sends
        // the other 25536. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
        // that would kill the test program.
        ssize_t w = ::send(side[1 - i], buf.data() + off, size_t(got - off), MSG_NOSIGNAL);
        ok = w > 0;
        off += w;
      }
      if (!ok) {
        drop();
        // The descriptors are closed now, so the poll result for the other side no longer applies.
        break;
      }
    }
    // Handled after forwarding, so a reconnect that arrives in the same round as the old
    // connection's end is accepted.
    if (fds[1].revents & POLLIN) {
      int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (side[0] >= 0) {  // busy: one connection at a time
        ::close(c);
        continue;
      }
      int t = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopbackAddr(target_);
      // The target may be down or not started yet. The caller's connection is then closed, and the
      // link keeps listening for the next attempt.
      if (::connect(t, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(t);
        ::close(c);
        continue;
      }
      // A stalled node must not hold this thread (and the test's teardown) for long.
      timeval tv{5, 0};
      // When the 5 seconds pass, send returns -1 and the forwarding loop drops the connection.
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
