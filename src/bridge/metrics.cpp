#include "bridge/metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

namespace {

using Clock = std::chrono::steady_clock;
// The signature rate is taken over at least this long, so that two scrapes close together
// do not report a rate of a few milliseconds.
constexpr auto kMinRateWindow = std::chrono::seconds(1);

// Resident set size from /proc/self/statm (its second field counts pages); -1 when unknown.
double residentBytes() {
  std::ifstream in("/proc/self/statm");
  long long size = 0, resident = 0;
  if (!(in >> size >> resident)) return -1;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

// The resident size closes every answer.
http::Response finish(Exposition& e) {
  e.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  http::Response r;
  r.contentType = kMetricsContentType;
  r.body = e.text();
  return r;
}

}  // namespace

std::string metricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return strf("%lld", static_cast<long long>(v));
  return strf("%.17g", v);
}

void Exposition::family(std::string_view name, std::string_view help, std::string_view type) {
  text_ += "# HELP ";
  text_ += name;
  text_ += ' ';
  text_ += help;  // plain text of our own: no backslash or line feed to escape
  text_ += "\n# TYPE ";
  text_ += name;
  text_ += ' ';
  text_ += type;
  text_ += '\n';
}

void Exposition::sample(std::string_view name, double value, std::string_view labels) {
  text_ += name;
  if (!labels.empty()) {
    text_ += '{';
    text_ += labels;
    text_ += '}';
  }
  text_ += ' ';
  text_ += metricValue(value);
  text_ += '\n';
}

void Exposition::gauge(std::string_view name, std::string_view help, double value) {
  family(name, help, "gauge");
  sample(name, value);
}

void Exposition::counter(std::string_view name, std::string_view help, double value) {
  family(name, help, "counter");
  sample(name, value);
}

double MetricsRoute::signatureRate(int64_t checks, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (prevChecks_ < 0) {
    prevChecks_ = checks;
    prevAt_ = now;
    return 0;
  }
  if (now - prevAt_ >= kMinRateWindow) {
    double secs = std::chrono::duration<double>(now - prevAt_).count();
    rate_ = static_cast<double>(checks - prevChecks_) / secs;
    prevChecks_ = checks;
    prevAt_ = now;
  }
  return rate_;
}

http::Response MetricsRoute::answer() {
  P2PNode::SnapshotTables t = node_.snapshotTables();  // under the node lock; the chain after it
  ChainStore& chain = node_.chain();
  const int64_t height = chain.height();
  Exposition e;

  e.gauge("kiv_chain_height", "Height of the local chain's head (-1 when empty).", static_cast<double>(height));
  double headAge = NAN;
  if (auto head = chain.headCopy()) {
    if (auto at = parseRfc3339(head->Timestamp))
      headAge = std::chrono::duration<double>(std::chrono::system_clock::now() - *at).count();
  }
  e.gauge("kiv_chain_head_age_seconds", "Seconds since the timestamp of the head block (NaN when empty).", headAge);
  e.gauge("kiv_chain_cumulative_work", "Cumulative proof of work of the local chain.", chain.totalWork());
  e.gauge("kiv_chain_verified", "1 when the local chain holds at least one verified block.",
          chain.isVerified() ? 1 : 0);
  e.gauge("kiv_chain_finality_depth", "Finality checkpoint depth in blocks.",
          static_cast<double>(chain.finalityDepth()));

  int64_t inbound = 0, best = -1;
  for (const auto& p : t.peers) {
    inbound += p.Inbound ? 1 : 0;
    best = std::max(best, p.Height);
  }
  e.family("kiv_peers", "Connected peers by the side that dialled.", "gauge");
  e.sample("kiv_peers", static_cast<double>(inbound), "direction=\"inbound\"");
  e.sample("kiv_peers", static_cast<double>(static_cast<int64_t>(t.peers.size()) - inbound),
           "direction=\"outbound\"");
  e.gauge("kiv_bans", "Peers banned now.", static_cast<double>(t.bans.size()));
  e.gauge("kiv_mempool_transfers", "Transfers waiting in the mempool.", static_cast<double>(t.mempoolCount));
  e.counter("kiv_refused_blocks_total", "Blocks from peers refused since start.",
            static_cast<double>(node_.rejectedBlks()));
  e.counter("kiv_refused_transfers_total", "Transfers refused since start.", static_cast<double>(node_.rejectedTxs()));
  e.counter("kiv_heavier_forks_refused_total",
            "Heavier branches refused since start because they fork below the finality checkpoint (each "
            "warned of once).",
            static_cast<double>(node_.heavierForksRefused()));
  e.counter("kiv_verified_transfers_total", "Transfers taken into the mempool after their check since start.",
            static_cast<double>(node_.verifiedTxs()));

  const int64_t checks = signaturesVerified();
  e.counter("kiv_signatures_verified_total", "ML-DSA-65 signature checks made since start.",
            static_cast<double>(checks));
  e.gauge("kiv_signatures_verified_per_second",
          "ML-DSA-65 signature checks per second between the last two scrapes at least a second apart.",
          signatureRate(checks, Clock::now()));

  // Sync: the best height any connected peer reports against ours.
  e.gauge("kiv_sync_best_peer_height", "Highest chain height reported by a connected peer (-1 without peers).",
          static_cast<double>(best));
  double progress = best <= height ? 1.0 : static_cast<double>(height + 1) / static_cast<double>(best + 1);
  e.gauge("kiv_sync_progress_ratio", "Local height over the best peer's height (1 when no peer is ahead).", progress);
  // A long sync from several peers at once, while one is under way.
  const SyncProgress sp = node_.syncProgress();
  e.gauge("kiv_sync_target_height", "Height a sync from several peers is syncing to (-1 when none is under way).",
          static_cast<double>(sp.running ? sp.target : -1));
  e.gauge("kiv_sync_blocks_per_second", "Blocks adopted per second since the sync from several peers began (0 when none).",
          sp.running ? sp.blocksPerSecond : 0);
  e.gauge("kiv_sync_peers", "Peers asked for ranges by the sync from several peers.", static_cast<double>(sp.running ? sp.peers : 0));
  e.gauge("kiv_sync_reorder_buffer_bytes", "Bytes of answers waiting for their turn to be adopted.",
          static_cast<double>(sp.bufferedBytes));
  e.gauge("kiv_sync_reorder_buffer_peak_bytes", "Most bytes of answers that waited for adoption at once since start.",
          static_cast<double>(sp.peakBytes));

  if (figures_) addProcessFigures(e, figures_());
  return finish(e);
}

void addProcessFigures(Exposition& e, const std::vector<MetricSample>& figures) {
  for (const auto& m : figures) {
    e.family(m.name, m.help, m.counter ? "counter" : "gauge");
    e.sample(m.name, m.value);
  }
}

http::Response startupMetricsAnswer(const std::vector<MetricSample>& figures) {
  Exposition e;
  addProcessFigures(e, figures);
  return finish(e);
}

}  // namespace kiv
