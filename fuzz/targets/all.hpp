// Every fuzz target by name: the fuzzer programs (fuzz/<name>_fuzz.cpp) run one each, and
// the normal suite (tests/fuzz_regress) replays fuzz/corpus/<name>/ and
// fuzz/regressions/<name>/ through the same functions.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "bridge.hpp"
#include "common.hpp"
#include "driver.hpp"
#include "frame.hpp"
#include "hub.hpp"
#include "json_values.hpp"
#include "ledger.hpp"
#include "mldsa.hpp"
#include "records.hpp"

namespace kiv::fuzz {

struct Target {
  const char* name;
  Finding (*run)(std::string_view input);
};

inline constexpr Target kTargets[] = {
    {"roundtrip", roundtripTarget},     {"json_values", jsonValuesTarget}, {"tx_verify", txVerifyTarget},
    {"block_verify", blockVerifyTarget}, {"chain_load", chainLoadTarget},   {"hub_answers", hubAnswersTarget},
    {"config", configTarget},           {"cmdline", cmdlineTarget},           {"frame", frameTarget},
    {"bridge", bridgeTarget},           {"mldsa_verify", mldsaVerifyTarget},
};

// The body of LLVMFuzzerTestOneInput: a finding is reported and ends the run the way a
// crash does, so the fuzzer keeps the input as an artifact.
inline int runForFuzzer(Finding (*run)(std::string_view), const uint8_t* data, size_t size) {
  Finding f = run(std::string_view(reinterpret_cast<const char*>(data), size));
  if (f) {
    std::fprintf(stderr, "\n==kiv-fuzz== FINDING: %s\n", f->c_str());
    std::fflush(stderr);
    std::abort();
  }
  return 0;
}

}  // namespace kiv::fuzz

// fuzz/<name>_fuzz.cpp is one line: KIV_FUZZ_TARGET(<function>)
#define KIV_FUZZ_TARGET(fn)                                                    \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {  \
    return kiv::fuzz::runForFuzzer(kiv::fuzz::fn, data, size);               \
  }
