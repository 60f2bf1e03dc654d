// The journal of a branch adoption: the lines that replace the chain file's tail from a
// byte offset on. It is written and made durable beside the chain file before the chain
// file is touched, so that a crash at any moment leaves either the old chain (journal
// incomplete: dropped) or the new one (journal complete: replayed at the next load).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kiv::ledger_detail {

struct Journal {
  uint64_t from = 0;  // the chain file is cut here and body written after it
  std::string body;   // whole lines, each with its line feed
};

// The steps of an adoption (and of the full rewrite), named for tests that stop the
// store at one of them as a crash would: nothing after the step is done.
using CrashHook = std::function<bool(const char* step)>;
void setCrashHook(CrashHook hook);
// True when a test asked the store to stop at this step.
bool crashHere(const char* step);
// The error the store returns when it stopped at step: "stopped at <step>".
Error stoppedAt(const char* step);

// Writes the journal to path and makes it and its directory entry durable (a failure
// leaves none, or one whose removal the caller must make durable before going on).
Status writeJournal(const std::string& path, const Journal& j);

// The journal at path: nullopt when there is none, when the file is not a journal (left
// there by something else) or when it is incomplete; *torn is set for an incomplete journal.
Result<std::optional<Journal>> readJournal(const std::string& path, bool* torn);

// Cuts the chain file (open for writing as fd) at j.from and writes the body after it,
// then syncs it. *touched tells whether the file may have changed before a failure.
Status applyJournal(int fd, const std::string& chainPath, const Journal& j, bool* touched);

}  // namespace kiv::ledger_detail
