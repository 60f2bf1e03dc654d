// The blocks an operator abandoned, kept in the data directory beside the chain file: one
// line "HEIGHT HASH" each. The file is small and read whole when the store opens.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/files.hpp"
#include "core/text.hpp"
#include "ledger/ledger.hpp"

namespace kiv {

namespace {

// Reader and writer share this limit, so a list that was written can be read again. A line takes
// at most 19 + 1 + 64 + 1 = 85 bytes, and 1024 of them make 87040, which fits in kMaxFileBytes.
constexpr size_t kMaxInvalidated = 1024;
constexpr size_t kMaxFileBytes = 128 * 1024;

bool isHashText(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string fileOf(const std::string& dir) { return dir + "/" + kInvalidatedFile; }

}  // namespace

// An absent file means an empty list, but one malformed line fails the whole read, so no entry is
// lost silently.
Result<std::vector<InvalidatedBlock>> readInvalidated(const std::string& dir) {
  const std::string path = fileOf(dir);
  std::vector<InvalidatedBlock> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return out;
    return Error(strf("%s: open: %s", path.c_str(), std::strerror(errno)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close may overwrite errno, so it is saved for the message first.
      int e = errno;
      ::close(fd);
      return Error(strf("%s: read: %s", path.c_str(), std::strerror(e)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so text never grows more than one buffer past the limit.
    if (text.size() > kMaxFileBytes) {
      ::close(fd);
      return Error(strf("%s: larger than %zu bytes", path.c_str(), kMaxFileBytes));
    }
  }
  ::close(fd);
  size_t lineNo = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    // Blank lines are counted before they are skipped, so an error names the line an editor shows.
    ++lineNo;
    line = trimSpace(line);
    if (line.empty()) continue;
    const size_t sp = line.find(' ');
    // A line without a space leaves num empty. The test below then stops before it dereferences
    // numEnd, which is still null.
    std::string num(line.substr(0, sp == std::string_view::npos ? 0 : sp));
    std::string_view hash = sp == std::string_view::npos ? std::string_view{} : trimSpace(line.substr(sp + 1));
    char* numEnd = nullptr;
    // strtoll reports overflow only through errno, so an old value must be cleared.
    errno = 0;
    const long long h = num.empty() ? -1 : std::strtoll(num.c_str(), &numEnd, 10);
    // The end pointer catches trailing characters, as in "12x"; height 0, the genesis block, is
    // refused too.
    if (num.empty() || errno != 0 || *numEnd != '\0' || h < 1 || !isHashText(hash))
      return Error(strf("%s: line %zu is not \"HEIGHT HASH\" (a height of at least 1 and 64 lowercase hex digits)",
                        path.c_str(), lineNo));
    if (out.size() >= kMaxInvalidated)
      return Error(strf("%s: more than %zu blocks", path.c_str(), kMaxInvalidated));
    out.push_back(InvalidatedBlock{h, std::string(hash)});
  }
  return out;
}

Status writeInvalidated(const std::string& dir, const std::vector<InvalidatedBlock>& blocks) {
  const std::string path = fileOf(dir);
  if (blocks.empty()) {
    // A file already gone counts as success, so clearing an empty list twice works.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return Error(strf("%s: remove: %s", path.c_str(), std::strerror(errno)));
    return {};
  }
  if (blocks.size() > kMaxInvalidated) return Error(strf("%s: more than %zu blocks", path.c_str(), kMaxInvalidated));
  std::string text;
  for (const auto& b : blocks) {
    // Entries are checked while the text is built in memory, so a bad one returns before the file
    // on disk is touched.
    if (b.height < 1 || !isHashText(b.hash)) return Error(strf("%s: not a block: #%lld %s", path.c_str(),
                                                               static_cast<long long>(b.height), b.hash.c_str()));
    text += std::to_string(b.height) + " " + b.hash + "\n";
  }
  return replaceFile(path, text, 0644);
}

}  // namespace kiv
