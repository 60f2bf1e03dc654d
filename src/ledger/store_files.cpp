/*
 * Reads exact byte ranges and keeps a data directory to one process by means of flock. A
 * process-wide map, guarded by gLocksMu, leads from a directory's device and inode to its live
 * lock, so a second acquire here shares the first one's holder. Otherwise acquire locks the
 * directory first and the lock file second, and the destructor closes both.
 */
#include "ledger/store_files.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

namespace kiv::ledger_detail {

// pread may return less than asked, so p, n and off advance together: 60 of 100 bytes read leaves
// 40 to read at off + 60. The descriptor's own file position is not used.
bool readAt(int fd, char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      // End of file sets no errno, so one is chosen for callers that report it.
      errno = ENODATA;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

namespace {

struct KeyLess {
  bool operator()(const DataDirLock::Key& a, const DataDirLock::Key& b) const {
    return a.dev != b.dev ? a.dev < b.dev : a.ino < b.ino;
  }
};
using LockMap = std::map<DataDirLock::Key, std::weak_ptr<DataDirLock>, KeyLess>;

// The locks this process holds, by the lock file's identity.
std::mutex gLocksMu;
// Never freed, so a lock released during process exit still finds the map.
LockMap& locks() {
  static auto* m = new LockMap();
  return *m;
}

}  // namespace

namespace {

// An exclusive lock without waiting on fd; 0, EWOULDBLOCK when another holds it, or the
// errno of the failure.
int lockNow(int fd) {
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : errno;
}

}  // namespace

Result<std::shared_ptr<DataDirLock>> DataDirLock::acquire(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kLockFileName).lexically_normal().string();
  std::lock_guard<std::mutex> lk(gLocksMu);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return sysError("open", dir, errno);
  struct stat st;
  if (::fstat(dfd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(dfd);
    return sysError("stat", dir, e);
  }
  // Identity comes from the opened directory, not its path, so two paths to the same directory
  // share one lock.
  Key key{st.st_dev, st.st_ino};
  auto& held = locks();
  if (auto it = held.find(key); it != held.end()) {
    if (auto mine = it->second.lock()) {
      ::close(dfd);  // closing another descriptor of the directory keeps a flock
      return mine;
    }
  }
  const auto inUse = [&] {
    return Error("data directory " + dir + " is in use by another kiv-node (lock file " + path + ")");
  };
  if (int e = lockNow(dfd)) {
    ::close(dfd);
    if (e == EWOULDBLOCK) return inUse();
    return sysError("flock", dir, e);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    ::close(dfd);
    return sysError("open", path, e);
  }
  if (int e = lockNow(fd)) {
    ::close(fd);
    ::close(dfd);
    if (e == EWOULDBLOCK) return inUse();
    return sysError("flock", path, e);
  }
  std::shared_ptr<DataDirLock> lock(new DataDirLock(dfd, fd, key));
  // The map holds a weak_ptr, so the entry alone does not keep the directory locked.
  held[key] = lock;
  return lock;
}

DataDirLock::~DataDirLock() {
  // Held until both descriptors are closed, so no acquire in this process can try the locks
  // between the erase and the closes.
  std::lock_guard<std::mutex> lk(gLocksMu);
  auto& held = locks();
  if (auto it = held.find(key_); it != held.end() && it->second.expired()) held.erase(it);
  ::close(fd_);
  ::close(dirFd_);
}

}  // namespace kiv::ledger_detail
