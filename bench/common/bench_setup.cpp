#include "common/bench_setup.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/signing.hpp"

namespace kiv::bench {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && std::atoi(v) > 0 ? std::atoi(v) : def;
}

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0.0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

ChainDir::ChainDir(const std::vector<Block>& blocks) { test::writeChainFile(chainFile(), blocks); }

ChainDir::ChainDir(const std::filesystem::path& chainFile) {
  std::filesystem::copy_file(chainFile, this->chainFile());
}

std::unique_ptr<ChainStore> openStore(const std::string& dir, const std::string& genesisHash, double minFeeDravo,
                                      std::optional<int64_t> wantHeight, int threads) {
  auto s = openChainStore(dir, genesisHash, 6, minFeeDravo, nullptr, std::make_shared<VerifyPool>(threads));
  if (!s.ok()) {
    std::fprintf(stderr, "%s: loading the chain of %s failed: %s\n", program_invocation_short_name, dir.c_str(),
                 s.error().message().c_str());
    std::exit(1);
  }
  if (wantHeight && (*s)->height() != *wantHeight) {
    std::fprintf(stderr, "%s: the chain of %s has height %lld, not %lld\n", program_invocation_short_name,
                 dir.c_str(), static_cast<long long>((*s)->height()), static_cast<long long>(*wantHeight));
    std::exit(1);
  }
  return std::move(s).value();
}

}  // namespace kiv::bench
