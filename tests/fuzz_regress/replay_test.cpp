// Replays the fuzzers' seed corpora and every input they ever found wrong through the
// same target functions the fuzzers run, so that what they found stays fixed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "../../fuzz/targets/all.hpp"

namespace fs = std::filesystem;

namespace kiv::fuzz {
// Test names show the target's name, not its bytes.
inline void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }
}  // namespace kiv::fuzz

namespace {

const fs::path kFuzzDir = fs::path(KIV_SOURCE_DIR) / "fuzz";

std::string readAll(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<fs::path> inputsOf(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename().string()[0] != '.') out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzRegressReplay : public ::testing::TestWithParam<kiv::fuzz::Target> {};

TEST_P(FuzzRegressReplay, CorpusAndRegressionsPass) {
  const auto& t = GetParam();
  auto seeds = inputsOf(kFuzzDir / "corpus" / t.name);
  EXPECT_FALSE(seeds.empty()) << "no seed corpus for " << t.name;
  auto all = seeds;
  auto regs = inputsOf(kFuzzDir / "regressions" / t.name);
  all.insert(all.end(), regs.begin(), regs.end());
  for (const auto& p : all) {
    auto finding = t.run(readAll(p));
    EXPECT_FALSE(finding.has_value()) << p << ": " << finding.value_or("");
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzRegressReplay, ::testing::ValuesIn(kiv::fuzz::kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

// A corpus or regression folder named after no target would never be replayed.
TEST(FuzzRegressFolders, EveryFolderNamesATarget) {
  std::set<std::string> names;
  for (const auto& t : kiv::fuzz::kTargets) names.insert(t.name);
  for (const char* kind : {"corpus", "regressions"}) {
    std::error_code ec;
    if (!fs::is_directory(kFuzzDir / kind, ec)) continue;
    for (const auto& e : fs::directory_iterator(kFuzzDir / kind))
      if (e.is_directory()) EXPECT_TRUE(names.count(e.path().filename().string())) << e.path();
  }
}

// The checks themselves must be able to fail: a record that changes through its round
// trip and a chain file that loads differently from its lines are reported.
TEST(FuzzRegressChecks, DifferencesAreFound) {
  kiv::Block a, b;
  b.TxIds = {"x"};
  auto d = kiv::fuzz::differ(a, b, "Block");
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find("Block.txIds"), std::string::npos) << *d;
  b = a;
  b.P2PTxs.resize(1);
  b.P2PTxs[0].FeeDravo = 0.5;
  a.P2PTxs.resize(1);
  d = kiv::fuzz::differ(a, b, "Block");
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->find("Block.p2pTxs[0].feeDravo"), std::string::npos) << *d;
  EXPECT_FALSE(kiv::fuzz::differ(b, b, "Block").has_value());
}

}  // namespace
