// Writing to standard output and standard error. Events go through emitJSON, which
// writes each one as a single line under a process-wide lock, so lines from different
// tasks never interleave; console lines are written with one write each.
#pragma once

#include <string_view>

#include "core/files.hpp"
#include "core/json_object.hpp"

namespace kiv::driver {

// Encodes the event (keys in ascending byte order), appends a line feed and writes the
// line to standard output under the output lock. An event that cannot be encoded is
// dropped.
void emitJSON(const json::SortedObject& event);

// One console line (or any text) in one write, without the output lock.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Writes all of text to fd, retrying on interruption and short writes.

}  // namespace kiv::driver
