// The "/metrics" route of the bridge API: the node's figures in the Prometheus text
// exposition format (version 0.0.4), built afresh on every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"
#include "net/http_server.hpp"

namespace kiv {

class P2PNode;

// Writes metric families: a "# HELP" and a "# TYPE" line, then the samples.
class Exposition {
 public:
  void family(std::string_view name, std::string_view help, std::string_view type);
  void sample(std::string_view name, double value, std::string_view labels = {});
  // family and one sample without labels in one.
  void gauge(std::string_view name, std::string_view help, double value);
  void counter(std::string_view name, std::string_view help, double value);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// A value in the exposition's number form: integral values without a fraction, NaN and
// infinities as the format spells them, everything else to full precision.
std::string metricValue(double v);

// The figures of the process that runs the node (miner, start-up), in the order given.
void addProcessFigures(Exposition& e, const std::vector<MetricSample>& figures);

// "/metrics" while the chain is loaded, before the node exists: the process's figures
// and its resident size; no figure of the chain, the peers or the mempool.
http::Response startupMetricsAnswer(const std::vector<MetricSample>& figures);

class MetricsRoute {
 public:
  MetricsRoute(P2PNode& node, ProcessFigures figures) : node_(node), figures_(std::move(figures)) {}
  http::Response answer();

 private:
  P2PNode& node_;
  ProcessFigures figures_;
};

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace kiv
