/*
 * Builds the text of a metrics answer by appending families and samples to one Exposition, in the
 * order they are to appear. A running node's route first copies the node's tables, then reads the
 * chain, the counters and the sync state, and adds the figures its owner supplies. The start-up
 * answer has only supplied figures, since it needs no node. Both end in the same closing step,
 * which adds the operating system's figures and the build's labels and moves the text into a
 * response.
 */
#include "bridge/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/version.hpp"
#include "ledger/ledger.hpp"
#include "p2p/p2p.hpp"

namespace kiv {

namespace {

// The process's own figures from /proc: resident and virtual size, CPU time, start time,
// descriptors. A figure that cannot be read is left out.
void processFigures(Exposition& e) {
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream statm("/proc/self/statm");
  long long size = 0, resident = 0;
  if (statm >> size >> resident) {
    e.gauge("process_resident_memory_bytes", "Resident memory size in bytes.", static_cast<double>(resident) * page);
    e.gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.", static_cast<double>(size) * page);
  }
  // /proc/self/stat: the fields after the command's closing parenthesis; utime and stime
  // are the 14th and 15th of the line, starttime (ticks after boot) the 22nd.
  std::ifstream statf("/proc/self/stat");
  // The file is read whole because the command name may hold spaces and parentheses, so splitting
  // the line from its start could shift the fields. The last closing parenthesis is the end of the
  // name.
  std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  std::ifstream up("/proc/uptime");
  double uptime = 0;
  if (close != std::string::npos && ticks > 0) {
    // Skipping the parenthesis and the space after it makes f[0] the line's 3rd field, so the Nth
    // field is f[N - 3]: f[11] and f[12] are the 14th and 15th, f[19] the 22nd. That is why more
    // than 19 fields are required.
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (f.size() > 19) {
      const double cpu = (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks;
      e.counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu);
      if (up >> uptime) {
        // Uptime and start ticks both count from boot, so their difference is the process's age.
        // With 1000 s of uptime, 40000 start ticks and 100 ticks a second, it started 1000 - 400 =
        // 600 s ago, which is then taken off the wall clock.
        const double startedAgo = uptime - std::atof(f[19].c_str()) / ticks;
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        e.gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
                std::floor(now - startedAgo));
      }
    }
  }
  std::error_code ec;
  size_t fds = 0;
  // The error_code overloads keep a failed read from throwing; an error ends the loop and the
  // figure is left out. The count includes the descriptor that lists the directory and those of
  // the streams above, which stay open until the function returns.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++fds;
  if (!ec) e.gauge("process_open_fds", "Number of open file descriptors.", static_cast<double>(fds));
  rlimit rl{};
  // An unlimited setting is left out, as it has no number to report.
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    e.gauge("process_max_fds", "Maximum number of open file descriptors.", static_cast<double>(rl.rlim_cur));
}

// The process's figures and the build close every answer.
http::Response finish(Exposition& e) {
  processFigures(e);
  e.family("kiv_build_info", "The version of this program and of its protocols (always 1).", "gauge");
  // The information is in the labels; the value 1 is only a carrier. The quotes are written here
  // because sample() adds just the braces.
  e.sample("kiv_build_info", 1,
           std::string("version=\"") + kSoftwareVersion + "\",p2p_proto=\"" + kP2PProto + "\",hub_proto=\"" +
               std::to_string(kHubProto) + "\"");
  http::Response r;
  r.contentType = kMetricsContentType;
  r.body = e.text();
  return r;
}

}  // namespace

// NaN and the infinities go first, since printf would spell them differently. Whole numbers below
// 1e15 fit a long long and print as integers, so 42.0 gives "42". The rest gets 17 significant
// digits, enough to read the same double back: 0.5 gives "0.5", while 0.1 gives
// "0.10000000000000001".
std::string metricValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == std::floor(v) && std::fabs(v) < 1e15) return strf("%lld", static_cast<long long>(v));
  return strf("%.17g", v);
}

// Call this once for a name, before its samples. A family with several label sets has one header
// followed by several sample() calls, as kiv_peers does.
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

// The labels are written as given, without escaping, so the caller passes finished name="value"
// pairs joined by commas.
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

http::Response MetricsRoute::answer() {
  P2PNode::SnapshotTables t = node_.snapshotTables();  // under the node lock; the chain after it
  ChainStore& chain = node_.chain();
  // Read once and used for both the height gauge and the sync progress below, so that these two
  // agree within one answer even if the chain grows meanwhile.
  const int64_t height = chain.height();
  Exposition e;

  e.gauge("kiv_chain_height", "Height of the local chain's head (-1 when empty).", static_cast<double>(height));
  // Stays NaN when there is no head or its timestamp does not parse. A head stamped ahead of this
  // clock gives a negative age, which the live page shows as 0.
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

  // The start value -1 is what the best height reports without peers, and it also makes the
  // progress below come out as 1.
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

  // Sync: the best height any connected peer reports against ours.
  e.gauge("kiv_sync_best_peer_height", "Highest chain height reported by a connected peer (-1 without peers).",
          static_cast<double>(best));
  // Heights start at 0, so adding 1 turns a height into a number of blocks: height 49 against a
  // best of 99 gives 50 / 100 = 0.5, and an empty chain (-1) gives 0. The first branch covers a
  // best of -1, which would otherwise divide by zero.
  double progress = best <= height ? 1.0 : static_cast<double>(height + 1) / static_cast<double>(best + 1);
  e.gauge("kiv_sync_progress_ratio", "Local height over the best peer's height (1 when no peer is ahead).", progress);
  // A long sync from several peers at once, while one is under way.
  const SyncProgress sp = node_.syncProgress();
  // The idle value is -1 because 0 is a real height; the live page takes any target of 0 or more
  // as a sync under way.
  e.gauge("kiv_sync_target_height", "Height a sync from several peers is syncing to (-1 when none is under way).",
          static_cast<double>(sp.running ? sp.target : -1));
  e.gauge("kiv_sync_blocks_per_second", "Blocks adopted per second since the sync from several peers began (0 when none).",
          sp.running ? sp.blocksPerSecond : 0);
  e.gauge("kiv_sync_peers", "Peers asked for ranges by the sync from several peers.", static_cast<double>(sp.running ? sp.peers : 0));
  // Time left at the rate so far; 0 when no sync runs or its rate is not known yet.
  double left = 0;
  // Both ends count: next 101 and target 200 leave 100 blocks, which at 20 blocks a second is 5 s.
  // The guards rule out a division by zero and a negative remainder.
  if (sp.running && sp.blocksPerSecond > 0 && sp.target >= sp.next)
    left = static_cast<double>(sp.target - sp.next + 1) / sp.blocksPerSecond;
  e.gauge("kiv_sync_remaining_seconds", "Seconds the sync from several peers still needs at its rate so far (0 when none runs).",
          left);
  // Unlike the sync figures above, the two buffer figures are reported whether or not a sync is
  // running.
  e.gauge("kiv_sync_reorder_buffer_bytes", "Bytes of answers waiting for their turn to be adopted.",
          static_cast<double>(sp.bufferedBytes));
  e.gauge("kiv_sync_reorder_buffer_peak_bytes", "Most bytes of answers that waited for adoption at once since start.",
          static_cast<double>(sp.peakBytes));

  // The supplier is optional: an empty one is skipped, and a set one is called anew for each
  // answer.
  if (figures_) addProcessFigures(e, figures_());
  return finish(e);
}

// Each entry writes its own header and one sample without labels, so a name should occur once in
// the list.
void addProcessFigures(Exposition& e, const std::vector<MetricSample>& figures) {
  for (const auto& m : figures) {
    e.family(m.name, m.help, m.counter ? "counter" : "gauge");
    e.sample(m.name, m.value);
  }
}

// Takes no node, so it can answer before one exists. The live page reads its loading progress from
// "/metrics" while "/status" answers 503.
http::Response startupMetricsAnswer(const std::vector<MetricSample>& figures) {
  Exposition e;
  addProcessFigures(e, figures);
  return finish(e);
}

}  // namespace kiv
