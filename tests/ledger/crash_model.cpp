/*
 * Records the file calls made below one directory and works out which trees a crash could leave
 * behind. The constructor takes the starting tree as durable; once installed, the recorder
 * performs each call for real and logs it if it succeeded. forEachState then replays every prefix
 * of the log, treating only synced changes as certain and losing the rest in various ways.
 * materialize writes one such tree to disk, so that code under test can open it. Files are
 * followed by ids of the recorder's own, reached through inode numbers.
 */
#include "crash_model.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kiv::crash {

namespace fs = std::filesystem;

std::string Op::describe() const {
  switch (kind) {
    case Create: return std::string(dir ? "mkdir " : "create ") + name;
    case Write:
      return "write " + std::to_string(data.size()) + " bytes at " + std::to_string(off) + " of #" + std::to_string(ino);
    // For a cut, off holds the new length and not a position.
    case Cut: return "cut #" + std::to_string(ino) + " to " + std::to_string(off);
    case Sync: return "sync #" + std::to_string(ino);
    case Rename: return "rename " + name + " " + to;
    case Unlink: return "unlink " + name;
  }
  return "?";
}

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Recorder::Recorder(const fs::path& root, std::set<std::string> ignore)
    : root_(fs::absolute(root)), ignore_(std::move(ignore)) {
  // The tree as it is: durable, each node under an id of its own.
  std::function<uint64_t(const fs::path&)> take = [&](const fs::path& p) -> uint64_t {
    struct stat st;
    ::lstat(p.c_str(), &st);
    // Ids are separate from inode numbers, since a file system may give a freed inode number to a
    // new file.
    uint64_t id = nextId_++;
    idOf_[st.st_ino] = id;
    Node n;
    n.dir = S_ISDIR(st.st_mode);
    if (!n.dir) {
      n.data = slurp(p);
    } else {
      for (const auto& e : fs::directory_iterator(p)) {
        std::string name = e.path().filename().string();
        // Ignored names are skipped at every depth, so nothing below an ignored directory gets an
        // id either.
        if (ignore_.count(name)) continue;
        n.entries[name] = take(e.path());
      }
    }
    start_[id] = std::move(n);
    return id;
  };
  rootId_ = take(root_);
}

// The global hook must not outlive the object it points to.
Recorder::~Recorder() { uninstall(); }

void Recorder::install() {
  setFileCalls(this);
  installed_ = true;
}

void Recorder::uninstall() {
  // Only a recorder that was installed resets the hook, so a second call does nothing.
  if (installed_) setFileCalls(nullptr);
  installed_ = false;
}

// Tells whether a path belongs to the recorded tree: its name is not ignored and its parent
// directory has an id. The parent output is valid only on true.
bool Recorder::inside(const std::string& path, uint64_t* parent, std::string* name) const {
  fs::path p = fs::absolute(path).lexically_normal();
  *name = p.filename().string();
  if (ignore_.count(*name)) return false;
  struct stat st;
  // The parent is looked up and not the path itself, which may not exist yet. Going by inode also
  // makes different spellings of one directory equal.
  if (::stat(p.parent_path().c_str(), &st) != 0) return false;
  auto it = idOf_.find(st.st_ino);
  if (it == idOf_.end()) return false;
  *parent = it->second;
  return true;
}

bool Recorder::known(int fd, uint64_t* id) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  auto it = idOf_.find(st.st_ino);
  if (it == idOf_.end()) return false;
  *id = it->second;
  return true;
}

// Zero stands for a path that does not exist or is not followed.
uint64_t Recorder::idOf(const fs::path& path) const {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  auto it = idOf_.find(st.st_ino);
  return it == idOf_.end() ? 0 : it->second;
}

// A nonzero result is the errno to report. The caller then returns -1 without making the real call
// or logging it, so the failed call leaves no trace in the states.
int Recorder::injected(const Op& op) { return fail ? fail(op) : 0; }

int Recorder::open(const char* path, int flags, mode_t mode) {
  uint64_t parent = 0;
  std::string name;
  const bool in = inside(path, &parent, &name);
  struct stat before;
  // Has to be asked before the real open, after which a created file would look as if it had been
  // there all along.
  const bool existed = ::lstat(path, &before) == 0;
  if (in && !existed && (flags & O_CREAT)) {
    // Carries no id: one is given only when the file has really been created.
    Op probe{Op::Create};
    probe.parent = parent;
    probe.name = name;
    if (int e = injected(probe)) {
      errno = e;
      return -1;
    }
  }
  int fd = FileCalls::open(path, flags, mode);
  if (fd < 0 || !in) return fd;
  struct stat st;
  ::fstat(fd, &st);
  if (!existed) {
    Op op{Op::Create};
    op.parent = parent;
    op.name = name;
    op.ino = nextId_++;
    // Overwrites an older entry, so a reused inode number leads to the new file's id.
    idOf_[st.st_ino] = op.ino;
    ops_.push_back(op);
  } else if ((flags & O_TRUNC) && idOf_.count(st.st_ino)) {
    // Truncation on open is logged as a cut to length 0. Opening an existing file without it
    // changes nothing and is not logged.
    Op op{Op::Cut};
    op.ino = idOf_[st.st_ino];
    op.off = 0;
    ops_.push_back(op);
  }
  return fd;
}

ssize_t Recorder::write(int fd, const void* p, size_t n, off_t off) {
  uint64_t id;
  if (!known(fd, &id)) return FileCalls::write(fd, p, n, off);
  Op op{Op::Write};
  op.ino = id;
  // The position must be fixed before the write moves it: the given offset, the end of the file in
  // append mode, or else the current position.
  if (off >= 0) {
    op.off = static_cast<uint64_t>(off);
  } else if (::fcntl(fd, F_GETFL) & O_APPEND) {
    struct stat st;
    ::fstat(fd, &st);
    op.off = static_cast<uint64_t>(st.st_size);
  } else {
    op.off = static_cast<uint64_t>(::lseek(fd, 0, SEEK_CUR));
  }
  op.data.assign(static_cast<const char*>(p), n);
  if (int e = injected(op)) {
    errno = e;
    return -1;
  }
  ssize_t w = FileCalls::write(fd, p, n, off);
  if (w > 0) {
    // After a short write only the bytes that were taken are logged; a replay of the full buffer
    // would invent data.
    op.data.resize(static_cast<size_t>(w));
    ops_.push_back(op);
  }
  return w;
}

int Recorder::ftruncate(int fd, off_t len) {
  uint64_t id;
  if (!known(fd, &id)) return FileCalls::ftruncate(fd, len);
  Op op{Op::Cut};
  op.ino = id;
  op.off = static_cast<uint64_t>(len);
  if (int e = injected(op)) {
    errno = e;
    return -1;
  }
  int r = FileCalls::ftruncate(fd, len);
  if (r == 0) ops_.push_back(op);
  return r;
}

// Both sync calls are logged as the same operation, so the model makes no difference between them.
int Recorder::syncOp(int fd, bool data) {
  uint64_t id;
  if (!known(fd, &id)) return data ? FileCalls::fdatasync(fd) : FileCalls::fsync(fd);
  Op op{Op::Sync};
  op.ino = id;
  if (int e = injected(op)) {
    errno = e;
    return -1;
  }
  int r = data ? FileCalls::fdatasync(fd) : FileCalls::fsync(fd);
  if (r == 0) ops_.push_back(op);
  return r;
}

int Recorder::fdatasync(int fd) { return syncOp(fd, true); }
int Recorder::fsync(int fd) { return syncOp(fd, false); }

int Recorder::rename(const char* from, const char* to) {
  uint64_t parent = 0, toParent = 0;
  std::string name, toName;
  // An operation holds one parent, so only a rename within one recorded directory is logged;
  // others go straight through.
  if (!inside(from, &parent, &name) || !inside(to, &toParent, &toName) || parent != toParent)
    return FileCalls::rename(from, to);
  Op op{Op::Rename};
  op.parent = parent;
  op.name = name;
  op.to = toName;
  if (int e = injected(op)) {
    errno = e;
    return -1;
  }
  int r = FileCalls::rename(from, to);
  if (r == 0) ops_.push_back(op);
  return r;
}

int Recorder::unlink(const char* path) {
  uint64_t parent = 0;
  std::string name;
  if (!inside(path, &parent, &name)) return FileCalls::unlink(path);
  Op op{Op::Unlink};
  op.parent = parent;
  op.name = name;
  if (int e = injected(op)) {
    errno = e;
    return -1;
  }
  int r = FileCalls::unlink(path);
  if (r == 0) ops_.push_back(op);
  return r;
}

int Recorder::mkdir(const char* path, mode_t mode) {
  uint64_t parent = 0;
  std::string name;
  if (!inside(path, &parent, &name)) return FileCalls::mkdir(path, mode);
  int r = FileCalls::mkdir(path, mode);
  if (r != 0) return r;
  struct stat st;
  ::stat(path, &st);
  Op op{Op::Create};
  op.parent = parent;
  op.name = name;
  op.dir = true;
  op.ino = nextId_++;
  idOf_[st.st_ino] = op.ino;
  ops_.push_back(op);
  return r;
}

// ---- the states ----

namespace {

// What became of an unsynced change. The half fates stand for a write of which only one part
// reached the disk.
enum class Fate { Applied, Dropped, FrontHalf, BackHalf };

void applyData(std::string& file, const Op& op, Fate fate) {
  if (fate == Fate::Dropped) return;
  if (op.kind == Op::Cut) {
    // Works in both directions: a shorter length drops the tail, a longer one fills with zeros.
    file.resize(static_cast<size_t>(op.off), '\0');
    return;
  }
  // The halves meet without overlap: of 5 bytes the front half is bytes 0 and 1, the back half
  // bytes 2 to 4.
  const size_t off = static_cast<size_t>(op.off), n = op.data.size(), half = n / 2;
  size_t from = 0, to = n;
  if (fate == Fate::FrontHalf) to = half;
  if (fate == Fate::BackHalf) from = half;
  // Pages past the end of the file that were never written read as zeros.
  const size_t end = off + to;
  // With the back half of 4 bytes written at offset 4 of a 4-byte file, the file grows to 8: bytes
  // 4 and 5 are zero, 6 and 7 hold data.
  if (file.size() < end) file.resize(end, '\0');
  std::memcpy(file.data() + off + from, op.data.data() + from, to - from);
}

void applyEntry(std::map<std::string, uint64_t>& entries, const Op& e) {
  if (e.kind == Op::Create) entries[e.name] = e.ino;
  if (e.kind == Op::Unlink) entries.erase(e.name);
  if (e.kind == Op::Rename) {
    auto it = entries.find(e.name);
    // The old name is missing when the change that made it was undone; the rename then has nothing
    // to move.
    if (it == entries.end()) return;
    uint64_t moved = it->second;
    entries.erase(it);
    entries[e.to] = moved;
  }
}

}  // namespace

void Recorder::forEachState(const std::function<void(size_t, const std::string&, const Tree&)>& visit) const {
  // Runs from 0 to the full count, so a crash before the first call and one after the last are
  // both covered.
  for (size_t k = 0; k <= ops_.size(); ++k) {
    std::set<size_t> seen;  // hashes of the states visited after k calls
    // The durable tree after the first k calls, and what is not durable yet.
    std::map<uint64_t, Node> durable = start_;
    // Indexes into the log of what is not yet synced, by file for contents and by directory for
    // names.
    std::map<uint64_t, std::vector<size_t>> dataOf, entriesOf;
    for (size_t i = 0; i < k; ++i) {
      const Op& op = ops_[i];
      switch (op.kind) {
        case Op::Create:
          // The node exists at once, but stays out of reach until its name is in the parent's
          // entries.
          durable[op.ino].dir = op.dir;
          entriesOf[op.parent].push_back(i);
          break;
        case Op::Write:
        case Op::Cut:
          dataOf[op.ino].push_back(i);
          break;
        // Syncing a file settles its contents only. Its name stays pending until its directory is
        // synced, so a synced file can still be missing after a crash.
        case Op::Sync: {
          Node& n = durable[op.ino];
          if (n.dir) {
            for (size_t j : entriesOf[op.ino]) applyEntry(n.entries, ops_[j]);
            entriesOf[op.ino].clear();
          } else {
            for (size_t j : dataOf[op.ino]) applyData(n.data, ops_[j], Fate::Applied);
            dataOf[op.ino].clear();
          }
          break;
        }
        case Op::Rename:
        case Op::Unlink:
          entriesOf[op.parent].push_back(i);
          break;
      }
    }
    std::vector<size_t> data, entries;
    for (auto& [id, v] : dataOf) data.insert(data.end(), v.begin(), v.end());
    for (auto& [id, v] : entriesOf) entries.insert(entries.end(), v.begin(), v.end());
    // The lists were gathered by id; sorting the log indexes restores the order of the calls, on
    // which overlapping writes and renames depend.
    std::sort(data.begin(), data.end());
    std::sort(entries.begin(), entries.end());

    // The fates tried: everything as done, then the unsynced writes and entry changes
    // lost in the ways listed in the header.
    struct Variant {
      std::string how;
      std::map<size_t, Fate> data;  // by op; Applied when absent
      std::set<size_t> undone;      // entry changes undone
    };
    std::vector<Variant> variants;
    variants.push_back({"everything done", {}, {}});
    Variant noData{"unsynced writes lost", {}, {}}, noEntries{"unsynced entries undone", {}, {}};
    for (size_t j : data) noData.data[j] = Fate::Dropped;
    for (size_t j : entries) noEntries.undone.insert(j);
    variants.push_back(noData);
    variants.push_back(noEntries);
    variants.push_back({"nothing unsynced kept", noData.data, noEntries.undone});
    for (size_t j : data) {
      const Op& op = ops_[j];
      variants.push_back({"lost: " + op.describe(), {{j, Fate::Dropped}}, {}});
      // Written out of order: this one reached the disk, no other unsynced one did.
      for (Fate f : {Fate::Applied, Fate::FrontHalf, Fate::BackHalf}) {
        if (f != Fate::Applied && (op.kind != Op::Write || op.data.size() < 2)) continue;
        Variant alone{std::string(f == Fate::Applied ? "only this" : f == Fate::FrontHalf ? "only the front half of this" : "only the back half of this") +
                          " reached the disk: " + op.describe(),
                      noData.data, {}};
        alone.data[j] = f;
        variants.push_back(alone);
      }
      if (op.kind != Op::Write || op.data.size() < 2) continue;
      // Models a file torn at this write: later changes to the same file are lost, those to other
      // files stay.
      Variant front{"front half only, later ones lost: " + op.describe(), {{j, Fate::FrontHalf}}, {}};
      for (size_t later : data)
        if (later > j && ops_[later].ino == op.ino) front.data[later] = Fate::Dropped;
      variants.push_back(front);
      variants.push_back({"back half only: " + op.describe(), {{j, Fate::BackHalf}}, {}});
    }
    for (size_t j : entries) {
      variants.push_back({"undone: " + ops_[j].describe(), {}, {j}});
      // Two ways to lose a name change: alone, with later ones kept, or together with everything
      // after it, as if the directory had stopped there.
      Variant tail{"undone with all later ones: " + ops_[j].describe(), {}, {}};
      for (size_t later : entries)
        if (later >= j) tail.undone.insert(later);
      variants.push_back(tail);
    }

    for (const auto& v : variants) {
      // Each variant starts from its own copy of the durable tree, so no variant sees another's
      // changes.
      std::map<uint64_t, Node> nodes = durable;
      for (size_t j : data) {
        auto f = v.data.find(j);
        applyData(nodes[ops_[j].ino].data, ops_[j], f == v.data.end() ? Fate::Applied : f->second);
      }
      for (size_t j : entries)
        if (!v.undone.count(j)) applyEntry(nodes[ops_[j].parent].entries, ops_[j]);
      Tree tree;
      // Only nodes reachable by name from the root enter the tree; contents whose name was lost
      // vanish with it. Directories are marked by a final slash.
      std::function<void(uint64_t, const std::string&)> walk = [&](uint64_t id, const std::string& prefix) {
        for (const auto& [name, child] : nodes[id].entries) {
          const Node& c = nodes[child];
          if (c.dir) {
            tree[prefix + name + "/"] = "";
            walk(child, prefix + name + "/");
          } else {
            tree[prefix + name] = c.data;
          }
        }
      };
      walk(rootId_, "");
      std::string flat;
      // The NUL bytes and the size keep names and contents apart, so that two different trees do
      // not flatten to the same text.
      for (const auto& [p, d] : tree) flat += p + '\0' + std::to_string(d.size()) + '\0' + d;
      // Many variants give the same tree. With nothing pending, the first four all do, and visit
      // is called once, under the name "everything done".
      if (!seen.insert(std::hash<std::string>()(flat)).second) continue;
      visit(k, v.how, tree);
    }
  }
}

void materialize(const Tree& tree, const fs::path& dir) {
  // Empties the directory first, so nothing from an earlier state remains. The directory itself
  // must exist.
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  for (const auto& [path, data] : tree) {
    if (!path.empty() && path.back() == '/') {
      fs::create_directories(dir / path);
      continue;
    }
    // Makes the parents where needed, so a file does not depend on its directory having been
    // written before it.
    fs::create_directories((dir / path).parent_path());
    std::ofstream out(dir / path, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
}

}  // namespace kiv::crash
