// Writing files whole: every byte of a buffer, a directory with its missing parents, and a
// file replaced through a temporary one so that no reader, nor a crash, meets half of it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kiv {

// Writes the n bytes at p to fd, at offset off (pwrite) when off >= 0, else at the file
// position, going on after short writes and EINTR. False with errno set on failure
// (ENOSPC when the system took nothing).
bool writeAll(int fd, const char* p, size_t n, off_t off = -1);
inline bool writeAll(int fd, std::string_view text, off_t off = -1) {
  return writeAll(fd, text.data(), text.size(), off);
}

// Creates dir and each of its missing parents with mode. 0 on success, else the errno of
// the directory that could not be made, whose path goes to *failed; ENOTDIR also when a
// path on the way exists and is not a directory.
int makeDirs(const std::string& dir, mode_t mode, std::string* failed);

// Replaces path by a file of the given mode that holds text: written to a temporary file
// beside it, flushed to the disk, then renamed over it. Errors name path and the step
// ("open", "write", "close", "rename").
Status replaceFile(const std::string& path, std::string_view text, mode_t mode);

}  // namespace kiv
