// File helpers of the chain store: whole writes, syncs, and the lock that keeps one node
// per data directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "core/error.hpp"
#include "core/files.hpp"

namespace kiv::ledger_detail {

Error sysError(const char* op, const std::string& path, int err);

using kiv::writeAll;

// Reads exactly n bytes at off; a short file gives EIO-like failure (errno ENODATA).
bool readAt(int fd, char* p, size_t n, off_t off);

// Makes the data and the size of the file durable.
Status syncData(int fd, const std::string& path);

// Makes the entries of a directory (a rename, a new or removed file) durable.
Status syncDir(const std::string& dir);

// An exclusive advisory lock on the lock file of a data directory, held as long as any
// holder in this process keeps it (one process is one node; a process may open the same
// directory more than once). The kernel drops it when the process ends, however it ends.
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
  DataDirLock(int fd, Key key) : fd_(fd), key_(key) {}
  int fd_;
  Key key_;
};

// The name of the lock file inside the data directory.
inline constexpr const char* kLockFileName = "kiv-node.lock";

}  // namespace kiv::ledger_detail
