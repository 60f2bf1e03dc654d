/*
 * Writes, reads back and applies the record that lets an interrupted branch adoption be finished
 * later. writeJournal puts the offset, body length and checksum in a one-line header before the
 * body; readJournal returns a journal only when length and checksum match the file, and
 * applyJournal lays the body over the chain file at that offset. Applying one journal twice gives
 * the same bytes, so a partial apply can be repeated. A process-wide hook behind a mutex can stop
 * the work at named steps.
 */
#include "ledger/chain_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ledger/block_index.hpp"
#include "ledger/store_files.hpp"

namespace kiv::ledger_detail {

namespace {

// "kiv-chain-journal 1 <from> <body bytes> <lineSum of the body, 16 hex digits>\n"
constexpr const char* kMagic = "kiv-chain-journal 1 ";
// The longest header takes 79 bytes: 20 of magic, two numbers of up to 20 digits, 16 hex digits,
// two spaces and the line feed.
constexpr size_t kMaxHeader = 128;

std::mutex gHookMu;
CrashHook gHook;

}  // namespace

void setCrashHook(CrashHook hook) {
  std::lock_guard<std::mutex> lk(gHookMu);
  gHook = std::move(hook);
}

bool crashHere(const char* step) {
  std::lock_guard<std::mutex> lk(gHookMu);
  // The hook runs with gHookMu held, so it must not call setCrashHook or crashHere itself.
  return gHook && gHook(step);
}

Error stoppedAt(const char* step) { return Error(ErrorCode::StoppedAtStep, std::string("stopped at ") + step); }

Status writeJournal(const std::string& path, const Journal& j) {
  char head[kMaxHeader];
  int n = std::snprintf(head, sizeof head, "%s%" PRIu64 " %zu %016" PRIx64 "\n", kMagic, j.from, j.body.size(),
                        lineSum(j.body));
  FileCalls& fc = fileCalls();
  if (crashHere("journal-half")) {
    // Half of the body, as a kill in the middle of the write would leave it.
    int fd = fc.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)writeAll(fd, head, static_cast<size_t>(n));
      (void)writeAll(fd, j.body.data(), j.body.size() / 2);
      fc.close(fd);
    }
    return stoppedAt("journal-half");
  }
  if (crashHere("journal-written")) {
    int fd = fc.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)writeAll(fd, head, static_cast<size_t>(n));
      (void)writeAll(fd, j.body.data(), j.body.size());
      fc.close(fd);
    }
    return stoppedAt("journal-written");
  }
  std::string text;
  text.reserve(static_cast<size_t>(n) + j.body.size());
  text.append(head, static_cast<size_t>(n));
  text += j.body;
  return writeNewFile(path, text);
}

Result<std::optional<Journal>> readJournal(const std::string& path, bool* torn) {
  *torn = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == EISDIR) return std::optional<Journal>();
    return sysError("open", path, errno);
  }
  struct stat st;
  // A directory can be opened read-only, so the type is checked here; it counts as no journal, not
  // as a torn one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<Journal>();
  }
  // The extra zero byte keeps head terminated for sscanf even when pread fills all 128 bytes.
  char head[kMaxHeader + 1] = {};
  ssize_t got = ::pread(fd, head, kMaxHeader, 0);
  if (got < 0) {
    int e = errno;
    ::close(fd);
    return sysError("read", path, e);
  }
  const size_t magicLen = std::strlen(kMagic);
  if (static_cast<size_t>(got) < magicLen || std::memcmp(head, kMagic, magicLen) != 0) {
    ::close(fd);
    // A journal cut inside its first line is torn too; anything else is not ours.
    if (got > 0 && std::memcmp(head, kMagic, std::min(magicLen, static_cast<size_t>(got))) == 0) *torn = true;
    return std::optional<Journal>();
  }
  uint64_t from = 0, sum = 0;
  size_t bodyLen = 0;
  int used = 0;
  char* nl = static_cast<char*>(std::memchr(head, '\n', static_cast<size_t>(got)));
  // The line feed must follow the third number directly: for "100 5 " and 16 hex digits, used is
  // 22.
  if (!nl || std::sscanf(head + magicLen, "%" SCNu64 " %zu %16" SCNx64 "%n", &from, &bodyLen, &sum, &used) != 3 ||
      head + magicLen + used != nl) {
    ::close(fd);
    *torn = true;
    return std::optional<Journal>();
  }
  size_t headLen = static_cast<size_t>(nl - head) + 1;
  // With that 43-byte header and a 5-byte body the file must hold exactly 48 bytes.
  if (static_cast<uint64_t>(st.st_size) != headLen + bodyLen) {
    ::close(fd);
    *torn = true;
    return std::optional<Journal>();
  }
  Journal j;
  j.from = from;
  j.body.resize(bodyLen);
  bool ok = readAt(fd, j.body.data(), bodyLen, static_cast<off_t>(headLen));
  int e = errno;
  ::close(fd);
  if (!ok) return sysError("read", path, e);
  // Catches a file of the right length whose content is wrong.
  if (lineSum(j.body) != sum) {
    *torn = true;
    return std::optional<Journal>();
  }
  return std::optional<Journal>(std::move(j));
}

// While *touched stays false, replaceTail can drop the journal and keep the old chain; after that
// the journal is needed to complete the tail.
Status applyJournal(int fd, const std::string& chainPath, const Journal& j, bool* touched) {
  *touched = false;
  FileCalls& fc = fileCalls();
  // The new lines go over the old ones first and the file is cut after them: a write
  // that fails at once (a full disk) leaves the chain file as it was.
  const char* p = j.body.data();
  size_t left = j.body.size();
  off_t off = static_cast<off_t>(j.from);
  bool half = crashHere("tail-half");
  if (half) left /= 2;
  while (left > 0) {
    ssize_t w = fc.write(fd, p, left, off);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as a full disk.
    if (w <= 0) return sysError("write", chainPath, w == 0 ? ENOSPC : errno);
    *touched = true;
    p += w;
    left -= static_cast<size_t>(w);
    off += w;
  }
  if (half) return stoppedAt("tail-half");
  if (crashHere("tail-written")) return stoppedAt("tail-written");
  *touched = true;
  // From 1000 with a 300-byte body, a 1500-byte file is cut to 1300; otherwise 200 old bytes would
  // trail the new lines.
  if (auto st = cutAt(fd, chainPath, j.from + j.body.size()); !st.ok()) return st;
  if (crashHere("tail-cut")) return stoppedAt("tail-cut");
  return syncData(fd, chainPath);
}

}  // namespace kiv::ledger_detail
