// What a crash can leave of a directory tree: every write, cut, sync, rename, unlink and
// new entry that the durable-update helpers make under a root is recorded (and done), and
// the states a power cut could leave at any point are built from the record:
//   - each prefix of the calls;
//   - writes and cuts of a file not covered by a later sync of that file dropped, half
//     applied (the first half written, or the second half written after a hole of zeros
//     where the first half belongs) and applied out of order (one dropped and the others
//     kept, or one kept, whole or half, and the others dropped);
//   - new entries, renames and removals not covered by a later sync of their directory
//     undone (one, or one and every later one, or all).
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/files.hpp"

namespace kiv::crash {

// One recorded call. Files and directories are named by ids of the recorder's own (the
// system reuses the inode numbers of removed files).
struct Op {
  enum Kind { Create, Write, Cut, Sync, Rename, Unlink } kind;
  uint64_t ino = 0;     // the file written, cut or synced; the new entry's node
  uint64_t parent = 0;  // the directory of an entry change
  bool dir = false;  // Create: a directory
  std::string name, to;
  uint64_t off = 0;  // Write: where; Cut: the new length
  std::string data;
  std::string describe() const;
};

// A state of the tree: relative path -> content; directories end with '/'.
using Tree = std::map<std::string, std::string>;

// Records the calls made under root while it is installed (and fails chosen ones).
class Recorder : public FileCalls {
 public:
  // Takes the tree under root as it is now as durable; files named in `ignore` (by their
  // name, in any directory) are left out of every state.
  Recorder(const std::filesystem::path& root, std::set<std::string> ignore = {"kiv-node.lock"});
  ~Recorder() override;
  void install();
  void uninstall();

  // A call is failed with errno e (before it is made) when fail returns e != 0 for it.
  std::function<int(const Op& about)> fail;

  size_t count() const { return ops_.size(); }
  // The node that path stands for now (0 when it is not in the tree).
  uint64_t idOf(const std::filesystem::path& path) const;
  const std::vector<Op>& ops() const { return ops_; }

  // Every distinct state a crash after the first k calls could leave (k = 0..count()),
  // with a few words on how it was made; a state may come again for another k.
  void forEachState(const std::function<void(size_t k, const std::string& how, const Tree& tree)>& visit) const;

  int open(const char* path, int flags, mode_t mode) override;
  ssize_t write(int fd, const void* p, size_t n, off_t off) override;
  int ftruncate(int fd, off_t len) override;
  int fdatasync(int fd) override;
  int fsync(int fd) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int mkdir(const char* path, mode_t mode) override;

 private:
  struct Node {
    bool dir = false;
    std::string data;
    std::map<std::string, uint64_t> entries;
  };
  bool inside(const std::string& path, uint64_t* parent, std::string* name) const;
  bool known(int fd, uint64_t* id) const;
  int injected(const Op& op);
  int syncOp(int fd, bool data);

  std::filesystem::path root_;
  std::set<std::string> ignore_;
  std::map<ino_t, uint64_t> idOf_;  // the node each inode of the tree stands for now
  uint64_t nextId_ = 1;
  uint64_t rootId_ = 0;
  std::map<uint64_t, Node> start_;  // the durable tree when recording began
  std::vector<Op> ops_;
  bool installed_ = false;
};

// Writes tree into dir (emptied first).
void materialize(const Tree& tree, const std::filesystem::path& dir);

}  // namespace kiv::crash
