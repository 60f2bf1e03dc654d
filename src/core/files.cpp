#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kiv {

bool writeAll(int fd, const char* p, size_t n, off_t off) {
  while (n > 0) {
    ssize_t w = off >= 0 ? ::pwrite(fd, p, n, off) : ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
    if (off >= 0) off += w;
  }
  return true;
}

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
  if (!parent.empty() && parent != dir) {
    if (int e = makeDirs(parent, mode, failed)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    int e = errno;
    // Made by someone else in the meantime: as good as made here.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
    *failed = dir;
    return e;
  }
  return 0;
}

Status replaceFile(const std::string& path, std::string_view text, mode_t mode) {
  // A name of its own for each write, so that two writers never share a temporary file.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  const char* step = nullptr;
  int err = 0;
  auto failed = [&](const char* s) {
    step = s;
    err = errno;
  };
  if (::fchmod(fd, mode) != 0) failed("open");
  else if (!writeAll(fd, text) || ::fsync(fd) != 0) failed("write");
  if (::close(fd) != 0 && !step) failed("close");
  if (!step && ::rename(tmp.c_str(), path.c_str()) != 0) failed("rename");
  if (!step) return {};
  ::unlink(tmp.c_str());
  return Error(std::string(step) + " " + path + ": " + std::strerror(err));
}

}  // namespace kiv
