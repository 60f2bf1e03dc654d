/*
 * Events are encoded in full before the lock is taken, so it covers just the write of one finished
 * line; plain console text goes straight to its descriptor.
 */
#include "driver/output.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace kiv::driver {

namespace {
std::mutex& outputLock() {
  static std::mutex* m = new std::mutex;  // never destroyed: tasks may still write at exit
  return *m;
}
}  // namespace

void emitJSON(const json::SortedObject& event) {
  std::string line;
  if (!event.encode(line)) return;
  line.push_back('\n');
  std::lock_guard lk(outputLock());
  writeAll(STDOUT_FILENO, line);
}

void writeStdout(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }

}  // namespace kiv::driver
