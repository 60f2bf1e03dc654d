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

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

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
