// Errors of a branch that show a broken rule, as opposed to one this node cannot use now.
#pragma once

#include "core/error.hpp"

namespace kiv {

inline bool branchErrorBans(const Error& e) {
  static constexpr const char* kWords[] = {"mismatch", "exceeds target", "ML-DSA-65", "finality", "invalid genesis"};
  for (const char* w : kWords)
    if (e.contains(w)) return true;
  return false;
}

}  // namespace kiv
