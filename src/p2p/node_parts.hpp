// The parts of the node's state that keep to themselves, each with its own lock where
// threads share it: what the node runs on, its start and stop, the connections alive, the
// counters, the warnings about heavier branches, and the store failures already told.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "p2p/tables.hpp"
#include "p2p/transport.hpp"

namespace kiv {

using Strand = asio::strand<asio::io_context::executor_type>;

// What the node runs on: the TLS contexts of both directions and the listener, one I/O
// context run by a few threads, the strand of the accept, dial and heartbeat loops (with
// the timers they sleep on, loop strand only), and the pool where chain-store calls and
// transfer checks run.
struct NodeRuntime {
  asio::ssl::context serverTLS{asio::ssl::context::tlsv13_server};
  asio::ssl::context clientTLS{asio::ssl::context::tlsv13_client};
  std::unique_ptr<tcp::acceptor> acceptor;  // loop strand only after Start
  std::string listenAddr;                   // fixed by Start
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Strand> loopStrand;
  std::unique_ptr<asio::thread_pool> pool;
  std::vector<std::thread> ioThreads;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<asio::steady_timer*> loopTimers;
  std::mt19937_64 dialRng{std::random_device{}()};  // loop strand only: dial choice
};

// What anchors.json holds, so that the same anchors are not written again.
struct SavedAnchors {
  std::mutex mu;
  std::vector<std::string> list;  // under mu
};

// Start, Stop and destruction, one at a time.
struct NodeLife {
  std::mutex mu;
  std::atomic<bool> started{false};  // set under mu, read anywhere
  bool stopped = false;
  Context::Callback ctxDone;  // ends every connection when the node's context ends
};

// Every connection task alive, registered or not, so that stopping reaches them all.
class LiveConns {
 public:
  // false once closed: the connection is to end at once.
  bool add(const std::shared_ptr<PeerTransport>& c);
  void drop(PeerTransport* c);
  // Closes every connection alive; those added later are refused.
  void closeAll();
  void clear();

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<PeerTransport*, std::weak_ptr<PeerTransport>> conns_;
};

// What the node counts, read by its status and by tests.
struct NodeCounters {
  std::atomic<int64_t> verifiedTxs{0}, rejectedTxs{0}, rejectedBlks{0};
  std::atomic<int> outboundDials{0};
  std::atomic<uint64_t> heartbeats{0};
  std::atomic<SteadyClock::rep> heartbeatSentAt{0};  // of the latest heartbeat, for round trips
  std::atomic<int64_t> dialPasses{0};       // passes that looked for addresses to dial
  std::atomic<int64_t> droppedPexResps{0};  // unsolicited answers past the allowance
  std::atomic<int64_t> evictedPeers{0};     // inbound peers that left for a newcomer
};

// Warnings about heavier branches this node refuses (fork_alert.cpp), under mu.
struct ForkAlerts {
  std::mutex mu;
  SeenSet alertedBlocks{10000};    // blocks of branches already reported (or being looked into)
  SeenSet reportedBranches{1000};  // the first block of each branch reported
  SteadyClock::time_point lastAlert{};
  std::atomic<int64_t> heavierForks{0};  // branches reported
};

// Failures to write a block or branch (a disk error, not a refusal by the rules): each
// distinct one is told once.
class StoreFailures {
 public:
  // True the first time this text is met (and while fewer than a bound were met).
  bool firstTime(const std::string& text);

 private:
  std::mutex mu_;
  std::set<std::string> told_;
};

}  // namespace kiv
