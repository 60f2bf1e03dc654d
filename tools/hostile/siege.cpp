#include "siege.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bridge.hpp"
#include "conn.hpp"
#include "core/record.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"
#include "net/host_port.hpp"
#include "p2p/slots.hpp"

namespace kiv::hostile {
namespace {

using std::chrono::seconds;

// The private network: every 10.x.y.z, 198.18-19.y.z and 203.x.y.z is an address of this
// host (the last two public ranges, grouped as one operator's /16 each); a connection to the
// victim that picks no source of its own (the honest node that dials in) comes from
// 10.55.0.1, while the attackers choose theirs; 172.16.0.0/12 leads to an interface nothing
// reads, so a dial there waits until its time limit.
constexpr const char* kNetSetup =
    "ip link set lo up && ip route add local 10.0.0.0/8 dev lo && "
    "ip route replace local 10.77.0.1/32 dev lo src 10.55.0.1 table local && "
    "ip tuntap add dev dead0 mode tun && ip addr add 192.168.250.1/32 dev dead0 && ip link set dead0 up && "
    "ip route add 172.16.0.0/12 dev dead0 src 192.168.250.1 && "
    "ip route add local 198.18.0.0/15 dev lo && ip route add local 203.0.0.0/8 dev lo";

constexpr const char* kVictim = "10.77.0.1:3090";
constexpr const char* kVictimBridge = "127.0.0.1:3091";
constexpr const char* kInbound = "10.55.0.1";   // an honest node that dials the victim
constexpr const char* kOutbound = "10.56.0.1";  // an honest node in the victim's --peers
constexpr const char* kOutbound2 = "10.58.0.1";  // another one

struct Verdict {
  bool pass;
  std::string detail;
};

long long msSince(Clock::time_point t0) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count();
}

// Polls pred every 100 ms until it holds or the time is up.
bool within(milliseconds limit, const std::function<bool()>& pred) {
  auto until = Clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
}

int peersFrom(const NodeStatus& st, const std::function<bool(const std::string&)>& ip) {
  int n = 0;
  for (const auto& p : st.Peers)
    if (auto hp = splitHostPort(p.RemoteAddr); hp && ip(hp->host)) ++n;
  return n;
}

// A kiv-node of the siege, started and stopped by it.
class NodeProc {
 public:
  NodeProc(std::string bin, std::string name, std::vector<std::string> args, std::string bridge)
      : bin_(std::move(bin)), name_(std::move(name)), args_(std::move(args)), bridge_(std::move(bridge)) {}
  // Its peer id, new at every start, read from its own bridge API.
  std::string peerID() const {
    auto st = readNodeStatus(bridge_);
    return st ? st->PeerID : "";
  }
  ~NodeProc() { stop(); }
  bool start(const std::filesystem::path& work) {
    std::string log = (work / (name_ + ".log")).string();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      std::vector<char*> argv{const_cast<char*>(bin_.c_str())};
      for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(bin_.c_str(), argv.data());
      ::_exit(127);
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  std::string bin_, name_;
  std::vector<std::string> args_;
  std::string bridge_;
  pid_t pid_ = 0;
};

std::string freshID() {
  static std::atomic<uint64_t> n{0};
  return strf("kiv-%012llx%012llx", static_cast<unsigned long long>(::getpid()),
              static_cast<unsigned long long>(++n + 0x5e9e000000ull));
}

// A peer that says hello from `src` and stays; nullptr when the node closed it first.
std::unique_ptr<Conn> joinFrom(const std::string& target, const std::string& src, const std::string& id) {
  std::string err;
  auto c = Conn::dial(target, milliseconds(8000), &err, src);
  if (!c || !c->send(hello(id, kDefaultGenesisHash))) return nullptr;
  auto h = c->readFrame(milliseconds(10000), &err);
  if (!h || h->Type != "hello") return nullptr;
  return c;
}

struct Siege {
  std::string bin;
  std::filesystem::path work;
  std::unique_ptr<NodeProc> victim, inbound, outbound, outbound2;

  std::unique_ptr<NodeProc> node(const std::string& name, const std::string& listen, const std::string& bridge,
                                 const std::string& peers) {
    std::vector<std::string> a{"--seed-only", "--seeds=", "--public", "--listen", listen, "--data-dir",
                               (work / name).string(), "--bridge-api", bridge};
    if (listen.rfind("0.0.0.0", 0) == 0) a.insert(a.end(), {"--advertise", kVictim});
    else a.insert(a.end(), {"--advertise", listen});
    if (!peers.empty()) a.insert(a.end(), {"--peers", peers});
    return std::make_unique<NodeProc>(bin, name, a, bridge);
  }

  // Whether the victim's table holds this honest node (by its peer id: which side dialled
  // and from which address does not matter, unless dialledAt names the address the victim
  // must have dialled).
  bool victimHas(const NodeProc& n, const std::string& dialledAt = "") {
    std::string id = n.peerID();
    auto st = readNodeStatus(kVictimBridge);
    if (id.empty() || !st) return false;
    for (const auto& p : st->Peers)
      if (p.PeerID == id && (dialledAt.empty() || p.RemoteAddr == dialledAt)) return true;
    return false;
  }

  // Restarts the honest node that dials in and times its return to the victim's table.
  std::optional<long long> restartInbound() {
    std::string old = inbound->peerID();
    inbound->stop();
    if (!within(seconds(20), [&] {
          auto st = readNodeStatus(kVictimBridge);
          if (!st) return false;
          for (const auto& p : st->Peers)
            if (p.PeerID == old) return false;
          return true;
        }))
      return std::nullopt;
    auto t0 = Clock::now();
    if (!inbound->start(work)) return std::nullopt;
    if (!within(seconds(30), [&] { return victimHas(*inbound); })) return std::nullopt;
    return msSince(t0);
  }
};

// 48 connections from the given sources (taken in turn), each a peer that breaks no rule.
Verdict fillTable(Siege& s, const std::vector<std::string>& sources, int limit) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 48; ++i)
    if (auto c = joinFrom(kVictim, sources[static_cast<size_t>(i) % sources.size()], freshID())) held.push_back(std::move(c));
  auto fromFlood = [&](const std::string& ip) {
    for (const auto& x : sources)
      if (x == ip) return true;
    return false;
  };
  int registered = -1;
  within(seconds(3), [&] {
    auto st = readNodeStatus(kVictimBridge);
    registered = st ? peersFrom(*st, fromFlood) : -1;
    return false;  // the whole window: let late closes show
  });
  std::string probeID = freshID();
  auto probe = joinFrom(kVictim, "10.57.0.1", probeID);
  bool probeIn = probe && within(seconds(5), [&] {
    auto st = readNodeStatus(kVictimBridge);
    if (!st) return false;
    for (const auto& p : st->Peers)
      if (p.PeerID == probeID) return true;
    return false;
  });
  auto back = s.restartInbound();
  bool ok = registered >= 0 && registered <= limit && probeIn && back && *back <= 10000;
  return {ok, strf("%d of 48 flood connections registered (limit %d); an honest peer of another prefix %s; the "
                   "restarted --peers node was back in %s",
                   registered, limit, probeIn ? "registered" : "was NOT registered",
                   back ? strf("%lld ms", *back).c_str() : "NOT within 30 s")};
}

Verdict oneAddress(Siege& s) { return fillTable(s, {"10.66.1.1"}, kInboundPerAddress); }

Verdict onePrefix(Siege& s) {
  std::vector<std::string> src;
  for (int i = 1; i <= 48; ++i) src.push_back("10.66.2." + std::to_string(i));
  return fillTable(s, src, kInboundPerGroup);
}

// 80 /24s of one public /16 (one operator's block), two connections from each; then ten
// honest newcomers, each of a /16 of its own, given 10 s each to get a slot.
Verdict manyGroups(Siege& s) {
  (void)s;
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 80; ++i)
    for (int k = 1; k <= 2; ++k)
      if (auto c = joinFrom(kVictim, strf("198.18.%d.%d", i, k), freshID())) held.push_back(std::move(c));
  auto fromFlood = [](const std::string& ip) { return ip.rfind("198.18.", 0) == 0; };
  int registered = -1;
  within(seconds(3), [&] {
    auto st = readNodeStatus(kVictimBridge);
    registered = st ? peersFrom(*st, fromFlood) : -1;
    return false;  // the whole window: let late closes show
  });
  int in = 0;
  std::vector<std::unique_ptr<Conn>> newcomers;
  for (int t = 0; t < 10; ++t) {
    std::string id = freshID();
    auto c = joinFrom(kVictim, strf("203.%d.113.7", t), id);
    bool got = c && within(seconds(10), [&] {
      auto st = readNodeStatus(kVictimBridge);
      if (!st) return false;
      for (const auto& p : st->Peers)
        if (p.PeerID == id) return true;
      return false;
    });
    in += got;
    newcomers.push_back(std::move(c));
  }
  bool ok = registered >= 0 && registered <= kInboundPerGroup && in >= 9;
  return {ok, strf("%zu of 160 connections from 80 /24s of one /16 said hello, %d registered (limit %d per group); "
                   "honest newcomers got a slot within 10 s in %d of 10 tries",
                   held.size(), registered, kInboundPerGroup, in)};
}

// 10,000 dead addresses taught from many connections and prefixes, while the victim's
// --peers node is down; then that node comes back.
Verdict deadAddresses(Siege& s) {
  s.outbound->stop();
  int sent = 0, conns = 0;
  for (int c = 0; sent < 10000 && c < 400; ++c) {
    auto conn = joinFrom(kVictim, strf("10.70.%d.%d", c / 4, c % 4 + 1), freshID());
    if (!conn) continue;
    ++conns;
    for (int f = 0; f < 4 && sent < 10000; ++f) {
      P2PFrame r;
      r.Type = "pex_resp";
      for (int i = 0; i < 64 && sent < 10000; ++i, ++sent)
        r.Peers.push_back(strf("172.%d.%d.%d:3090", 16 + sent / 65536 % 16, sent / 256 % 256, sent % 256));
      if (!conn->send(r)) break;
    }
  }
  // It comes back knowing no one: only the victim's own dial can bring them together.
  std::filesystem::remove(s.work / "outbound" / "peers.json");
  auto t0 = Clock::now();
  if (!s.outbound->start(s.work)) return {false, "the --peers node did not start again"};
  bool back = within(seconds(30), [&] { return s.victimHas(*s.outbound); });
  long long ms = msSince(t0);
  bool inboundKept = s.victimHas(*s.inbound);
  return {back && inboundKept,
          strf("%d dead addresses sent over %d connections; the --peers node %s; the inbound honest peer %s", sent,
               conns, back ? strf("was dialled again after %lld ms", ms).c_str() : "was NOT back within 30 s",
               inboundKept ? "stayed" : "was lost")};
}

// One ban by address, then fresh peer ids from loopback, each with an invalid transfer.
Verdict banFlood(Siege& s) {
  (void)s;
  auto invalidTx = [] {
    P2PFrame f;
    f.Type = "tx";
    P2PTx tx;
    tx.TxID = "not-a-transfer";
    f.Tx = tx;
    return f;
  };
  auto banOne = [&](const std::string& target, const std::string& src) {
    auto c = joinFrom(target, src, freshID());
    if (!c || !c->send(invalidTx())) return false;
    return c->waitClosed(milliseconds(5000));
  };
  if (!banOne(kVictim, "10.66.9.9")) return {false, "the first invalid transfer was not banned"};
  const int n = 1500;
  std::atomic<int> banned{0}, next{0};
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      while (next.fetch_add(1) < n)
        if (banOne("127.0.0.1:3090", "127.0.0.1")) banned.fetch_add(1);
    });
  for (auto& t : ts) t.join();
  long long floodMs = msSince(t0);
  long long worst = 0;
  size_t bytes = 0;
  std::optional<NodeStatus> st;
  for (int i = 0; i < 5; ++i) {
    auto q0 = Clock::now();
    auto body = httpGet(kVictimBridge, "/status", milliseconds(5000));
    worst = std::max(worst, msSince(q0));
    if (body) {
      bytes = body->size();
      if (auto d = parseNodeStatus(*body)) st = std::move(d);
    }
  }
  if (!st) return {false, "no /status after the flood"};
  int idBans = 0;
  bool ipKept = false;
  for (const auto& b : st->Bans) {
    if (b.Key.rfind("peer:", 0) == 0) ++idBans;
    if (b.Key == "ip:10.66.9.9") ipKept = true;
  }
  std::string err;
  bool refused = !joinFrom(kVictim, "10.66.9.9", freshID());
  bool ok = ipKept && refused && idBans <= 1000 && worst < 200;
  return {ok, strf("%d of %d fresh ids banned in %lld ms; %d peer-id bans kept (bound 1000); the address ban %s and "
                   "%s; /status %zu bytes, slowest of 5 in %lld ms",
                   banned.load(), n, floodMs, idBans, ipKept ? "stayed" : "was EVICTED",
                   refused ? "still refuses its address" : "does NOT refuse it", bytes, worst)};
}

// Thousands of addresses that lead nowhere taught from 64 connections of as many /16s, then the
// victim restarts without --peers: within 30 s both honest nodes it had dialled before are
// its outbound peers again (the peers it keeps across restarts come before what it was taught).
Verdict restart(Siege& s) {
  const std::string out1 = std::string(kOutbound) + ":3290", out2 = std::string(kOutbound2) + ":3390";
  if (!within(seconds(30), [&] { return s.victimHas(*s.outbound, out1) && s.victimHas(*s.outbound2, out2); }))
    return {false, "the victim was not connected to both honest nodes it dials before the restart"};
  int sent = 0;
  std::vector<std::unique_ptr<Conn>> teachers;
  for (int c = 0; c < 64; ++c) {
    auto conn = joinFrom(kVictim, strf("203.%d.7.9", 50 + c), freshID());
    if (!conn) continue;
    for (int f = 0; f < 2; ++f) {
      P2PFrame r;
      r.Type = "pex_resp";
      for (int i = 0; i < 64; ++i, ++sent)
        r.Peers.push_back(strf("172.%d.%d.%d:3090", 20 + sent / 65536 % 8, sent / 256 % 256, sent % 256));
      if (!conn->send(r)) break;
    }
    teachers.push_back(std::move(conn));
  }
  const int taught = static_cast<int>(teachers.size());
  teachers.clear();
  s.victim->stop();  // it saves its book as it stops
  size_t held = 0;
  {
    std::ifstream in(s.work / "victim" / "peers.json");
    std::string book((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t at = 0; (at = book.find("\"172.2", at)) != std::string::npos; ++at) ++held;
  }
  s.victim = s.node("victim", "0.0.0.0:3090", kVictimBridge, "");
  auto t0 = Clock::now();
  if (!s.victim->start(s.work)) return {false, "the victim did not start again"};
  int back = 0;
  bool both = within(seconds(30), [&] {
    back = int(s.victimHas(*s.outbound, out1)) + int(s.victimHas(*s.outbound2, out2));
    return back == 2;
  });
  long long ms = msSince(t0);
  return {both, strf("%d addresses that lead nowhere taught over %d connections (%zu of them in peers.json at the "
                     "stop); after a restart without --peers %d of the 2 honest nodes it had dialled were its "
                     "outbound peers again %s",
                     sent, taught, held, back, both ? strf("after %lld ms", ms).c_str() : "(NOT within 30 s)")};
}

}  // namespace

int siege(const std::string& nodeBinary, const std::string& only) {
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "kiv-hostile siege: a private network needs root: unshare: %s\n", std::strerror(errno));
    return 2;
  }
  if (std::system(kNetSetup) != 0) {
    std::fprintf(stderr, "kiv-hostile siege: could not set up the private network\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  char tmpl[] = "/tmp/kiv-siege-XXXXXX";
  if (!::mkdtemp(tmpl)) return 2;
  Siege s;
  s.bin = nodeBinary;
  s.work = tmpl;
  // Ports of their own: the victim listens on every address.
  s.victim = s.node("victim", "0.0.0.0:3090", kVictimBridge,
                    std::string(kOutbound) + ":3290," + std::string(kOutbound2) + ":3390");
  s.inbound = s.node("inbound", std::string(kInbound) + ":3190", "127.0.0.1:3092", kVictim);
  s.outbound = s.node("outbound", std::string(kOutbound) + ":3290", "127.0.0.1:3093", "");
  s.outbound2 = s.node("outbound2", std::string(kOutbound2) + ":3390", "127.0.0.1:3094", "");
  if (!s.outbound->start(s.work) || !s.outbound2->start(s.work) || !s.victim->start(s.work) ||
      !s.inbound->start(s.work) || !within(seconds(30), [&] {
        return s.victimHas(*s.inbound) && s.victimHas(*s.outbound) && s.victimHas(*s.outbound2);
      })) {
    std::fprintf(stderr, "kiv-hostile siege: the honest nodes did not meet (logs in %s)\n", tmpl);
    return 2;
  }
  const std::vector<std::pair<std::string, Verdict (*)(Siege&)>> attacks = {
      {"fill-one-address", oneAddress},
      {"fill-one-prefix", onePrefix},
      {"many-groups", manyGroups},
      {"dead-addresses", deadAddresses},
      {"ban-flood", banFlood},
      {"restart", restart},
  };
  bool failed = false;
  for (const auto& [name, fn] : attacks) {
    if (!only.empty() && only != name) continue;
    Verdict v = fn(s);
    std::printf("%s siege %s: %s\n", v.pass ? "PASS" : "FAIL", name.c_str(), v.detail.c_str());
    std::fflush(stdout);
    failed = failed || !v.pass;
  }
  s.inbound.reset();
  s.outbound.reset();
  s.outbound2.reset();
  s.victim.reset();
  if (!failed) std::filesystem::remove_all(s.work);
  else std::printf("logs kept in %s\n", tmpl);
  return failed ? 1 : 0;
}

}  // namespace kiv::hostile
