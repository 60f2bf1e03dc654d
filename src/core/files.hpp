// Writing files durably. Every update of a file that must survive a crash or a power cut
// goes through the helpers below, and each helper's durability is stated here once:
//
//   appendTo + syncData ..... the bytes written are durable once syncData returned; a file
//                             made by the append needs syncDir of its directory as well
//                             before anything written to it is acknowledged (AppendFile
//                             does both).
//   writeAt / cutAt ......... change a file in place; durable only after syncData.
//   writeNewFile ............ the whole file, its data and its directory entry, durable
//                             when it returns (used for a journal: begin).
//   removeFile .............. the entry is gone for good when it returns (a journal's
//                             commit or abandon): a crash after it never brings it back.
//   replaceFile / Replacement the new content is written to a temporary file beside the
//                             old one, made durable, renamed over it and the directory
//                             synced: a crash leaves the old file or the new one, and the
//                             new one for good once it returned. A failed replace removes
//                             its temporary file; one left by a crash is removed by
//                             removeLeftovers at the next start.
//
// The calls reach the system through FileCalls, which tests replace by a layer that
// records every call (to build the states a crash could leave) or fails chosen ones.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kiv {

// The system calls of the updates above. Each returns what the system call returns, with
// errno set on failure.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int open(const char* path, int flags, mode_t mode);
  // off < 0: write at the file position (the end for O_APPEND).
  virtual ssize_t write(int fd, const void* p, size_t n, off_t off);
  virtual int ftruncate(int fd, off_t len);
  virtual int fdatasync(int fd);
  virtual int fsync(int fd);
  virtual int close(int fd);
  virtual int rename(const char* from, const char* to);
  virtual int unlink(const char* path);
  virtual int mkdir(const char* path, mode_t mode);
};

// The calls in use (the system's unless a test set others).
FileCalls& fileCalls();
// Tests only: calls to use from now on; nullptr restores the system's.
void setFileCalls(FileCalls* calls);

// Writes the n bytes at p to fd, at offset off (pwrite) when off >= 0, else at the file
// position, going on after short writes and EINTR. False with errno set on failure
// (ENOSPC when the system took nothing).
bool writeAll(int fd, const char* p, size_t n, off_t off = -1);
inline bool writeAll(int fd, std::string_view text, off_t off = -1) {
  return writeAll(fd, text.data(), text.size(), off);
}

// "<op> <path>: <reason of err>".
Error fileError(const char* op, const std::string& path, int err);

// Creates dir and each of its missing parents with mode. 0 on success, else the errno of
// the directory that could not be made, whose path goes to *failed; ENOTDIR also when a
// path on the way exists and is not a directory.
int makeDirs(const std::string& dir, mode_t mode, std::string* failed);

// The directory that holds path ("." for a bare name).
std::string dirOf(const std::string& path);

// Makes the data and the size of the file open as fd durable.
Status syncData(int fd, const std::string& path);
// Makes the entries of a directory (a new, renamed or removed file) durable.
Status syncDir(const std::string& dir);

// Writes text whole at off in fd, or fails without saying how much was written.
Status writeAt(int fd, const std::string& path, std::string_view text, off_t off);
// Cuts the file open as fd to len bytes.
Status cutAt(int fd, const std::string& path, uint64_t len);

// A file that grows at its end. Opens (or makes) path for appending; commit makes what was
// appended durable, and on the first commit after the file was made here (or when the
// caller cannot tell that its entry is durable: entryDurable false), its directory entry.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  Status open(const std::string& path, mode_t mode = 0644, bool entryDurable = true);
  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Appends text whole; on failure the file is cut back to its length before, so that no
  // part of it stays (end: that length).
  Status append(std::string_view text, uint64_t end);
  Status commit();
  // Closes the file; an error of the close is returned.
  Status close();

 private:
  std::string path_;
  int fd_ = -1;
  bool made_ = false;  // made by open: its directory entry is not durable yet
};

// Appends text to path (made with mode when missing) and makes it durable, with the
// directory entry of a file made here.
Status appendDurably(const std::string& path, std::string_view text, mode_t mode = 0644);

// Writes path whole (made or emptied first) with text and makes it and its directory
// entry durable. A failure removes what was written.
Status writeNewFile(const std::string& path, std::string_view text, mode_t mode = 0644);

// Removes path (a missing one is removed already) and makes the removal durable.
Status removeFile(const std::string& path);

// A file replaced through a temporary one beside it: add writes the new content, commit
// makes it durable, renames it over the old file and syncs the directory; a Replacement
// dropped without commit removes its temporary file. Errors name the file and the step
// ("open", "write", "fdatasync", "close", "rename", "fsync").
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  Status begin(const std::string& path, mode_t mode);
  Status add(std::string_view text);
  // *renamed (when given) tells whether the new file took the old one's place, even when
  // the directory's sync after it failed.
  Status commit(bool* renamed = nullptr);
  void abandon();
  const std::string& tempPath() const { return tmp_; }

 private:
  std::string path_, tmp_;
  int fd_ = -1;
};

Status replaceFile(const std::string& path, std::string_view text, mode_t mode);

// Removes the temporary files a replace of path left behind (a crash between its first
// write and its rename); no other file is touched. Returns how many were removed.
Result<int> removeLeftovers(const std::string& path);

// True when name is one of the temporary names a replace of a file named base uses.
bool isLeftoverOf(std::string_view name, std::string_view base);

}  // namespace kiv
