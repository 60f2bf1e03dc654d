/*
 * Carries file updates through to the disk: bytes go out through writeAll, are flushed with
 * fdatasync, and where a directory entry changed, the directory is fsynced after the file. The
 * calls that change files mostly pass through the FileCalls object that gCalls points to, so one
 * swap redirects appends, whole-file writes and replacements alike. Failures travel as errno,
 * which must be read or saved before a cleanup call can overwrite it, and become Errors through
 * fileError. AppendFile and Replacement own their descriptor and give it up in their destructors.
 */
#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv {

// ---- the calls ----

int FileCalls::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
ssize_t FileCalls::write(int fd, const void* p, size_t n, off_t off) {
  return off >= 0 ? ::pwrite(fd, p, n, off) : ::write(fd, p, n);
}
int FileCalls::ftruncate(int fd, off_t len) { return ::ftruncate(fd, len); }
int FileCalls::fdatasync(int fd) { return ::fdatasync(fd); }
int FileCalls::fsync(int fd) { return ::fsync(fd); }
int FileCalls::close(int fd) { return ::close(fd); }
int FileCalls::rename(const char* from, const char* to) { return ::rename(from, to); }
int FileCalls::unlink(const char* path) { return ::unlink(path); }
int FileCalls::mkdir(const char* path, mode_t mode) { return ::mkdir(path, mode); }

namespace {

FileCalls gSystemCalls;
std::atomic<FileCalls*> gCalls{&gSystemCalls};

constexpr const char* kTempMark = ".kivtmp.";
constexpr size_t kTempSuffix = 6;
constexpr const char* kTempChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Gives path plus the mark plus six characters from kTempChars. The name is only likely to be
// free; begin opens it with O_EXCL and asks for another if it is taken.
std::string tempName(const std::string& path) {
  unsigned char r[kTempSuffix];
  if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
    static std::atomic<unsigned> n{0};
    // Without random bytes the process id and a counter stand in, so two calls in one process
    // still start from different values.
    unsigned v = static_cast<unsigned>(::getpid()) * 2654435761u + n++;
    for (auto& c : r) c = static_cast<unsigned char>(v >>= 5);
  }
  std::string s = path + kTempMark;
  for (unsigned char c : r) s.push_back(kTempChars[c % 62]);
  return s;
}

// Retries a call that the system broke off for a signal.
template <class F>
int retried(F f) {
  // Fits only calls that return 0 on success, since any other result with errno EINTR runs the
  // call again. The descriptor closes here do not go through it.
  int r;
  do r = f();
  while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

FileCalls& fileCalls() { return *gCalls.load(); }
void setFileCalls(FileCalls* calls) { gCalls.store(calls ? calls : &gSystemCalls); }

// ---- plain helpers ----

bool writeAll(int fd, const char* p, size_t n, off_t off) {
  FileCalls& fc = fileCalls();
  while (n > 0) {
    ssize_t w = fc.write(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write that takes nothing sets no errno and would keep this loop running forever, so it
    // ends as a full disk.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    // A negative off must stay negative: it selects write(), where the kernel moves the position
    // itself. With off 100 and a short write of 40, the next pwrite starts at 140.
    if (off >= 0) off += w;
  }
  return true;
}

Error fileError(const char* op, const std::string& path, int err) {
  return Error(ErrorCode::FileIo, std::string(op) + " " + path + ": " + std::strerror(err));
}

// Works from the top down by recursion: the first existing ancestor ends it, then each level is
// made on the way back. A failure deeper in the recursion has already set *failed, so it is passed
// up unchanged.
int makeDirs(const std::string& dir, mode_t mode, std::string* failed) {
  if (dir.empty()) return 0;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return 0;
    *failed = dir;
    return ENOTDIR;
  }
  std::string parent = std::filesystem::path(dir).parent_path().string();
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  // The root is its own parent, so the comparison with dir stops the recursion there. For "a/b/"
  // the parent is "a/b"; once that is made, the mkdir of "a/b/" reports EEXIST and counts as
  // success.
  if (!parent.empty() && parent != dir) {
    if (int e = makeDirs(parent, mode, failed)) return e;
  }
  if (fileCalls().mkdir(dir.c_str(), mode) != 0) {
    // Saved first because the stat below may change errno.
    int e = errno;
    // Made by someone else in the meantime: as good as made here.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    *failed = dir;
    return e;
  }
  // The new directory's entry in its parent, so that what is written in it later does not
  // vanish with it.
  if (!parent.empty()) (void)syncDir(parent);
  return 0;
}

std::string dirOf(const std::string& path) {
  std::string d = std::filesystem::path(path).parent_path().string();
  return d.empty() ? "." : d;
}

Status syncData(int fd, const std::string& path) {
  FileCalls& fc = fileCalls();
  if (retried([&] { return fc.fdatasync(fd); }) != 0) return fileError("fdatasync", path, errno);
  return {};
}

Status syncDir(const std::string& dir) {
  FileCalls& fc = fileCalls();
  int fd = fc.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return fileError("open", dir, errno);
  int r = retried([&] { return fc.fsync(fd); });
  // Kept before close, which may set errno itself and hide why the fsync failed.
  int e = errno;
  fc.close(fd);
  if (r != 0) return fileError("fsync", dir, e);
  return {};
}

Status writeAt(int fd, const std::string& path, std::string_view text, off_t off) {
  if (!writeAll(fd, text, off)) return fileError("write", path, errno);
  return {};
}

Status cutAt(int fd, const std::string& path, uint64_t len) {
  FileCalls& fc = fileCalls();
  if (retried([&] { return fc.ftruncate(fd, static_cast<off_t>(len)); }) != 0) return fileError("truncate", path, errno);
  return {};
}

// ---- appends ----

AppendFile::~AppendFile() {
  if (fd_ >= 0) fileCalls().close(fd_);
}

Status AppendFile::open(const std::string& path, mode_t mode, bool entryDurable) {
  FileCalls& fc = fileCalls();
  path_ = path;
  // An entry the caller cannot vouch for is treated like one made here, so the first commit syncs
  // the directory.
  made_ = !entryDurable;
  // Tried without O_CREAT first, because a plain creating open would not tell whether the file was
  // already there. The second open adds O_EXCL, so its success proves that this call made the
  // file.
  fd_ = fc.open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, mode);
  if (fd_ < 0 && errno == ENOENT) {
    fd_ = fc.open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    made_ = made_ || fd_ >= 0;
  }
  if (fd_ < 0) return fileError("open", path, errno);
  return {};
}

Status AppendFile::append(std::string_view text, uint64_t end) {
  if (writeAll(fd_, text)) return {};
  // The cut back to end may change errno, and the caller needs the reason of the write.
  int e = errno;
  (void)fileCalls().ftruncate(fd_, static_cast<off_t>(end));
  return fileError("write", path_, e);
}

Status AppendFile::commit() {
  // Data goes before the directory entry. made_ is cleared only after the directory sync
  // succeeded, so a commit that failed there tries it again next time.
  if (auto st = syncData(fd_, path_); !st.ok()) return st;
  if (made_) {
    if (auto st = syncDir(dirOf(path_)); !st.ok()) return st;
    made_ = false;
  }
  return {};
}

Status AppendFile::close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  // Cleared before the close, so that the destructor never closes the same number twice, even when
  // this close reports an error; by then the number could belong to another file.
  fd_ = -1;
  if (fileCalls().close(fd) != 0) return fileError("close", path_, errno);
  return {};
}

Status appendDurably(const std::string& path, std::string_view text, mode_t mode) {
  struct stat st;
  AppendFile f;
  if (auto s = f.open(path, mode); !s.ok()) return s;
  // Measured after open and before the append: for a file of 120 bytes end is 120, and a failed
  // append cuts it back to that.
  uint64_t end = ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (auto s = f.append(text, end); !s.ok()) return s;
  if (auto s = f.commit(); !s.ok()) return s;
  return f.close();
}

// ---- whole files ----

Status writeNewFile(const std::string& path, std::string_view text, mode_t mode) {
  FileCalls& fc = fileCalls();
  int fd = fc.open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", path, errno);
  Status st;
  if (!writeAll(fd, text)) st = fileError("write", path, errno);
  else st = syncData(fd, path);
  // The descriptor is closed on every path, but a close error counts only when nothing failed
  // earlier, so the first cause is the one reported.
  if (fc.close(fd) != 0 && st.ok()) st = fileError("close", path, errno);
  if (st.ok()) st = syncDir(dirOf(path));
  // The result of the removal is dropped to keep the original error in st.
  if (!st.ok()) (void)removeFile(path);
  return st;
}

Status removeFile(const std::string& path) {
  // A missing file still leads to the directory sync below, since an earlier removal may not have
  // reached the disk yet.
  if (fileCalls().unlink(path.c_str()) != 0 && errno != ENOENT) return fileError("remove", path, errno);
  return syncDir(dirOf(path));
}

Replacement::~Replacement() { abandon(); }

Status Replacement::begin(const std::string& path, mode_t mode) {
  // Drops an unfinished replacement, so that one object can be used again without leaking its
  // descriptor or temporary file.
  abandon();
  FileCalls& fc = fileCalls();
  path_ = path;
  // Only a name already in use is worth another try; any other error ends the loop at once, and so
  // do 16 taken names.
  for (int tries = 0; tries < 16; ++tries) {
    tmp_ = tempName(path);
    fd_ = fc.open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ >= 0 || errno != EEXIST) break;
  }
  if (fd_ < 0) {
    int e = errno;
    tmp_.clear();
    return fileError("open", path, e);
  }
  // The mode asked for, whatever the umask.
  if (::fchmod(fd_, mode) != 0) {
    // abandon closes and unlinks, either of which may change errno.
    int e = errno;
    abandon();
    return fileError("open", path, e);
  }
  return {};
}

Status Replacement::add(std::string_view text) {
  if (writeAll(fd_, text)) return {};
  return fileError("write", path_, errno);
}

// The order is what protects the old file: the new content is flushed before the rename, so the
// name never points to data that is not on disk, and the directory is synced last. A failure
// before the rename leaves tmp_ set, and abandon or the destructor then removes the temporary
// file.
Status Replacement::commit(bool* renamed) {
  if (renamed) *renamed = false;
  FileCalls& fc = fileCalls();
  if (auto st = syncData(fd_, path_); !st.ok()) return st;
  int fd = fd_;
  fd_ = -1;
  if (fc.close(fd) != 0) return fileError("close", path_, errno);
  if (fc.rename(tmp_.c_str(), path_.c_str()) != 0) return fileError("rename", path_, errno);
  // The temporary name is gone after the rename; clearing it keeps a later abandon from unlinking
  // it.
  tmp_.clear();
  if (renamed) *renamed = true;
  return syncDir(dirOf(path_));
}

// May be called any number of times: the descriptor and the name are reset, so a second call does
// nothing.
void Replacement::abandon() {
  FileCalls& fc = fileCalls();
  if (fd_ >= 0) fc.close(fd_);
  fd_ = -1;
  if (!tmp_.empty()) fc.unlink(tmp_.c_str());  // not made durable: a crash leaves it for removeLeftovers
  tmp_.clear();
}

Status replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  Replacement r;
  if (auto st = r.begin(path, mode); !st.ok()) return st;
  if (auto st = r.add(text); !st.ok()) return st;
  return r.commit();
}

bool isLeftoverOf(std::string_view name, std::string_view base) {
  const size_t mark = std::strlen(kTempMark);
  // For base "a.json" a match has 6 + 8 + 6 = 20 characters, as in "a.json.kivtmp.Ab3xYz". The
  // exact length also makes the substr calls below stay in range.
  if (name.size() != base.size() + mark + kTempSuffix) return false;
  if (name.substr(0, base.size()) != base || name.substr(base.size(), mark) != kTempMark) return false;
  // strchr also finds the terminating zero of kTempChars, so a zero character is refused
  // separately.
  for (char c : name.substr(base.size() + mark))
    if (!std::strchr(kTempChars, c) || c == '\0') return false;
  return true;
}

Result<int> removeLeftovers(const std::string& path) {
  const std::string dir = dirOf(path);
  const std::string base = std::filesystem::path(path).filename().string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // No directory means no leftovers, which is no failure.
    if (errno == ENOENT) return 0;
    return fileError("open", dir, errno);
  }
  int removed = 0;
  // Holds the first failure while the loop goes on, so one file that cannot be removed does not
  // keep the others.
  Status err;
  while (struct dirent* e = ::readdir(d)) {
    if (!isLeftoverOf(e->d_name, base)) continue;
    std::string p = (std::filesystem::path(dir) / e->d_name).string();
    if (fileCalls().unlink(p.c_str()) == 0) ++removed;
    else if (errno != ENOENT && err.ok()) err = fileError("remove", p, errno);
  }
  ::closedir(d);
  if (!err.ok()) return err.error();
  if (removed > 0)
    if (auto st = syncDir(dir); !st.ok()) return st.error();
  return removed;
}

}  // namespace kiv
