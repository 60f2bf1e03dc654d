// File helpers of the chain store: reads, and the lock that keeps one node per data
// directory. Every durable write goes through core/files.hpp.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kiv::ledger_detail {

inline Error sysError(const char* op, const std::string& path, int err) { return fileError(op, path, err); }

using kiv::syncData;
using kiv::syncDir;
using kiv::writeAll;

// Reads exactly n bytes at off; a short file gives EIO-like failure (errno ENODATA).
bool readAt(int fd, char* p, size_t n, off_t off);

// An exclusive advisory lock on a data directory, held as long as any holder in this
// process keeps it (one process is one node; a process may open the same directory more
// than once). The directory itself is locked, so that removing its lock file lets no
// second node in; the lock file is locked too and names the lock for people. The kernel
// drops both when the process ends, however it ends.
class DataDirLock {
 public:
  static Result<std::shared_ptr<DataDirLock>> acquire(const std::string& dir);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  struct Key {
    dev_t dev;
    ino_t ino;
  };

 private:
  DataDirLock(int dirFd, int fd, Key key) : dirFd_(dirFd), fd_(fd), key_(key) {}
  int dirFd_;
  int fd_;
  Key key_;
};

// The name of the lock file inside the data directory.
inline constexpr const char* kLockFileName = "kiv-node.lock";

}  // namespace kiv::ledger_detail
