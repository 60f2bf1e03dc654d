// Answers to get_blocks as a node builds them: pages of 100 blocks from the lines the chain
// store holds, beside the same pages built by reading each block back and encoding it
// again (what an answer cost before), on a chain of heavy blocks (100 signed transfers
// each: a frame holds two) and one of empty blocks. Pages start at random heights; both
// ways read the same file, so the page cache serves both alike. The rounds interleave the
// two ways; the ratio is the median of the rounds' ratios. The answers are also compared
// byte for byte.
//
// KIV_BENCH_ANSWER_HEAVY (default 120 blocks), KIV_BENCH_ANSWER_EMPTY (default 20000 blocks),
// KIV_BENCH_ROUNDS (default 5).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "common/bench_setup.hpp"
#include "p2p/frame.hpp"
#include "support/signing.hpp"

namespace {

using namespace kiv;
using bench::Clock;

constexpr double kMinFee = 0.001;

struct Chain {
  std::unique_ptr<bench::ChainDir> dir;
  std::unique_ptr<ChainStore> store;
  int64_t height = 0;
};

Chain makeStore(const std::vector<Block>& blocks) {
  Chain c;
  c.dir = std::make_unique<bench::ChainDir>(blocks);
  c.height = static_cast<int64_t>(blocks.size()) - 1;
  c.store = bench::openStore(c.dir->str(), "", kMinFee, c.height);
  return c;
}

Chain& heavy() {
  static Chain c = makeStore(test::makeSignedChain(bench::envInt("KIV_BENCH_ANSWER_HEAVY", 120), 100, 3000, "answers", kMinFee));
  return c;
}

Chain& empty() {
  static Chain c = makeStore(test::makeChain(bench::envInt("KIV_BENCH_ANSWER_EMPTY", 20000)));
  return c;
}

std::string fromLines(const ChainStore& s, int64_t from) {
  BlocksAnswer a;
  for (const auto& l : s.getBlockLines(from, 100, kMaxFrameSize))
    if (!a.add(*l.text)) break;
  return a.finish().value_or("");
}

// Each block read back and encoded again until the frame is full, as answers were built
// before (less the cache of encoded blocks, which only spared peers asking the same pages).
std::string reencoded(const ChainStore& s, int64_t from) {
  BlocksAnswer a;
  for (int64_t h = from; h < from + 100; ++h) {
    auto b = s.getBlocks(h, 1);
    if (b.empty()) break;
    auto text = json::encode(b.front());
    if (!text || !a.add(*text)) break;
  }
  return a.finish().value_or("");
}

// Seconds per answer over `pages` pages from random heights (the same heights for a seed).
double timePages(const Chain& c, std::string (*answer)(const ChainStore&, int64_t), int pages, uint32_t seed) {
  std::mt19937 rng(seed);
  size_t bytes = 0;
  auto t0 = Clock::now();
  for (int i = 0; i < pages; ++i) bytes += answer(*c.store, static_cast<int64_t>(rng() % static_cast<uint32_t>(c.height)) + 1).size();
  benchmark::DoNotOptimize(bytes);
  return bench::secondsSince(t0) / pages;
}

void BM_Answer(benchmark::State& state) {
  Chain& c = state.range(0) ? heavy() : empty();
  auto way = state.range(1) ? fromLines : reencoded;
  std::mt19937 rng(7);
  for (auto _ : state) benchmark::DoNotOptimize(way(*c.store, static_cast<int64_t>(rng() % static_cast<uint32_t>(c.height)) + 1));
}
BENCHMARK(BM_Answer)->ArgNames({"heavy", "lines"})->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Chain& h = heavy();
  Chain& e = empty();
  // The same answers both ways, byte for byte.
  for (Chain* c : {&h, &e})
    for (int64_t from : {int64_t(0), int64_t(1), c->height / 2, c->height})
      if (fromLines(*c->store, from) != reencoded(*c->store, from)) {
        std::fprintf(stderr, "bench_answers: the answers from %lld differ\n", static_cast<long long>(from));
        return 1;
      }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const int rounds = bench::envInt("KIV_BENCH_ROUNDS", 5);
  std::vector<double> heavyLines, heavyEnc, emptyLines, emptyEnc, heavyRatio, emptyRatio;
  for (int r = 0; r < rounds; ++r) {
    const uint32_t seed = static_cast<uint32_t>(r + 1);
    const bool linesFirst = r % 2 == 0;
    double hl = 0, he = 0, el = 0, ee = 0;
    if (linesFirst) {
      hl = timePages(h, fromLines, 200, seed), he = timePages(h, reencoded, 200, seed);
      el = timePages(e, fromLines, 200, seed), ee = timePages(e, reencoded, 200, seed);
    } else {
      he = timePages(h, reencoded, 200, seed), hl = timePages(h, fromLines, 200, seed);
      ee = timePages(e, reencoded, 200, seed), el = timePages(e, fromLines, 200, seed);
    }
    heavyLines.push_back(hl * 1e3), heavyEnc.push_back(he * 1e3), heavyRatio.push_back(he / hl);
    emptyLines.push_back(el * 1e3), emptyEnc.push_back(ee * 1e3), emptyRatio.push_back(ee / el);
  }
  std::printf("interleaved rounds (%d), medians, ms per get_blocks answer:\n", rounds);
  std::printf("heavy blocks: from stored lines %.3f, re-encoded %.3f: %.2fx less time\n", bench::median(heavyLines),
              bench::median(heavyEnc), bench::median(heavyRatio));
  std::printf("empty blocks: from stored lines %.3f, re-encoded %.3f: %.2fx less time\n", bench::median(emptyLines),
              bench::median(emptyEnc), bench::median(emptyRatio));
  return 0;
}
