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

Error sysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

bool readAt(int fd, char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, off);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r == 0) {
      errno = ENODATA;
      return false;
    }
    p += r;
    n -= static_cast<size_t>(r);
    off += r;
  }
  return true;
}

Status syncData(int fd, const std::string& path) {
  int r;
  do r = ::fdatasync(fd);
  while (r != 0 && errno == EINTR);
  if (r != 0) return sysError("fdatasync", path, errno);
  return {};
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", dir, errno);
  int r;
  do r = ::fsync(fd);
  while (r != 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (r != 0) return sysError("fsync", dir, e);
  return {};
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
LockMap& locks() {
  static auto* m = new LockMap();
  return *m;
}

}  // namespace

Result<std::shared_ptr<DataDirLock>> DataDirLock::acquire(const std::string& dir) {
  std::string path = (std::filesystem::path(dir) / kLockFileName).lexically_normal().string();
  std::lock_guard<std::mutex> lk(gLocksMu);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return sysError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat", path, e);
  }
  Key key{st.st_dev, st.st_ino};
  auto& held = locks();
  if (auto it = held.find(key); it != held.end()) {
    if (auto mine = it->second.lock()) {
      ::close(fd);  // closing another descriptor of the file keeps a flock
      return mine;
    }
  }
  int r;
  do r = ::flock(fd, LOCK_EX | LOCK_NB);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK)
      return Error("data directory " + dir + " is in use by another kiv-node (lock file " + path + ")");
    return sysError("flock", path, e);
  }
  std::shared_ptr<DataDirLock> lock(new DataDirLock(fd, key));
  held[key] = lock;
  return lock;
}

DataDirLock::~DataDirLock() {
  std::lock_guard<std::mutex> lk(gLocksMu);
  auto& held = locks();
  if (auto it = held.find(key_); it != held.end() && it->second.expired()) held.erase(it);
  ::close(fd_);
}

}  // namespace kiv::ledger_detail
