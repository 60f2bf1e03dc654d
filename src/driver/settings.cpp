/*
 * Merges defaults, the JSON settings file and the command-line options into one Config, and asks
 * for an address when none of them gives one. resolveSettings works on values alone: it takes what
 * loadConfig read and answers with ready, failed or wizard needed. runWizard reads lines through
 * LineReader until normalizeAddress accepts one, and saveConfig stores a Config in the form
 * loadConfig decodes. Option and typed addresses are normalized, while the file's address is kept
 * as written and has only its checksum tested.
 */
#include "driver/settings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#include "core/text.hpp"
#include "driver/catalogue.hpp"
#include "driver/output.hpp"
#include "ledger/ledger.hpp"

namespace kiv::driver {

namespace {

bool workerCharAllowed(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Length of the UTF-8 character at s[i], or 1 for a byte that does not start a valid
// one (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8Length(std::string_view s, size_t i) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  // The second byte's range rules out the bad forms: at least A0 after E0 and 90 after F0
  // (overlong), at most 9F after ED (surrogates) and 8F after F4 (above U+10FFFF).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else
    return 1;
  // Tested before the later bytes are read: a character cut off by the end of the text counts byte
  // by byte.
  if (i + n > s.size()) return 1;
  if (b(1) < lo || b(1) > hi) return 1;
  for (size_t k = 2; k < n; ++k)
    if (b(k) < 0x80 || b(k) > 0xBF) return 1;
  return n;
}

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// mkdir -p with the given mode for each directory it creates.
Status makeDirs(const std::filesystem::path& dir, mode_t mode) {
  std::string failed;
  int e = kiv::makeDirs(dir.string(), mode, &failed);
  if (e == 0) return {};
  if (e == ENOTDIR) return Error("mkdir " + failed + ": not a directory");
  return Error("mkdir " + failed + ": " + std::strerror(e));
}

}  // namespace

std::optional<std::string> normalizeAddress(std::string_view s) {
  std::string_view t = trimSpace(s);
  std::string body;
  if (matchesBareAddress(t)) body = t;
  else if (!matchesPrefixedAddress(t, &body)) return std::nullopt;
  // A body that does not carry its own checksum would pay rewards to nobody.
  if (!addressChecksumOK(body)) return std::nullopt;
  return "kiv" + body;
}

// For example " rig 1é " becomes "rig-1-": the outer spaces go, the inner one turns into "-", and
// the two bytes of "é" give a single "-".
std::string cleanWorker(std::string_view s) {
  std::string_view t = trimSpace(s);
  std::string out;
  for (size_t i = 0; i < t.size();) {
    auto c = static_cast<unsigned char>(t[i]);
    if (workerCharAllowed(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
    } else {
      out.push_back('-');
      i += utf8Length(t, i);
    }
  }
  // Only one-byte characters are left in out, so the cut cannot split one.
  if (out.size() > 48) out.resize(48);
  if (out.empty()) return "worker-1";
  return out;
}

std::string defaultWorker() {
  // Zeroed and one byte longer than gethostname is told, so the name is terminated even if it was
  // cut.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "worker-1";
  std::string_view name = trimSpace(buf);
  if (name.empty()) return "worker-1";
  return cleanWorker(name);
}

// 8 CPUs give 7 threads; 1 or 0 give 1.
int64_t threadsForCPUs(int64_t cpus) { return cpus - 1 < 1 ? 1 : cpus - 1; }

int64_t defaultThreads() {
  int64_t cpus = 0;
  cpu_set_t set;
  // The affinity mask counts just the CPUs this process may run on. If the call fails, the
  // hardware count stands in; that may be 0 when unknown, which threadsForCPUs turns into 1.
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = std::thread::hardware_concurrency();
  return threadsForCPUs(cpus);
}

std::optional<std::filesystem::path> executablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::string configPathFor(const std::optional<std::filesystem::path>& executable, const std::string& defaultDir) {
  if (executable) {
    auto beside = executable->parent_path() / kConfigFileName;
    struct stat st;
    if (::stat(beside.c_str(), &st) == 0) return beside.string();
  }
  return (std::filesystem::path(defaultDir) / kConfigFileName).string();
}

std::string configPath() { return configPathFor(executablePath(), defaultChainDir()); }

Result<Config> loadConfig(const std::string& path) {
  // A settings file is small; a huge one is refused rather than read into memory.
  constexpr size_t kMaxConfigBytes = 1 << 20;
  // A save cut short by a crash leaves its temporary file beside the settings.
  (void)removeLeftovers(path);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(errnoText("open", path));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Built before the close, which could overwrite errno.
      Error e(errnoText("read", path));
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so at most 8192 bytes beyond the limit are ever held; a file of
    // exactly the limit passes.
    if (text.size() > kMaxConfigBytes) {
      ::close(fd);
      return Error("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return json::decode<Config>(text);
}

// Gives an empty string when encoding fails, where saveConfig returns the error.
std::string encodeConfig(const Config& cfg) {
  auto r = json::encode(cfg, 2);
  return r ? r.value() : std::string();
}

Status saveConfig(const std::string& path, const Config& cfg) {
  std::filesystem::path p(path);
  if (auto e = makeDirs(p.parent_path(), 0755); !e.ok()) return e;
  // Encoded before the file is touched, so a failure here leaves the old settings in place.
  auto encoded = json::encode(cfg, 2);
  if (!encoded) return encoded.error();
  // Written beside it, synced and renamed over it: a reader or a crash meets the old file
  // or the new one, never a part. It holds the wallet address: for its owner only.
  return replaceFile(path, encoded.value(), 0600);
}

// Later sources override earlier ones: defaults, then the file, then the options. Empty strings
// and thread counts of 0 or less count as not given, so a file with 4 threads keeps them when the
// option is 0 and yields to an option of 2.
SettingsOutcome resolveSettings(const SettingsInputs& in) {
  SettingsOutcome out;
  Config& c = out.cfg;
  c.Address.clear();
  c.Worker = in.defaultWorker;
  c.Threads = in.defaultThreads;
  c.Endpoint = in.hubURL;
  c.Lang = in.lang;
  if (in.file) {
    c.Address = in.file->Address;  // as written, even when empty
    if (!in.file->Worker.empty()) c.Worker = in.file->Worker;
    if (in.file->Threads > 0) c.Threads = in.file->Threads;
  }
  if (!in.addressOption.empty()) {
    // A bad address option fails even when the file holds a good address. A good one replaces the
    // file's address, whose checksum is then not tested.
    auto a = normalizeAddress(in.addressOption);
    if (!a) {
      out.kind = SettingsOutcome::Kind::Fail;
      out.error = kInvalidAddress;
      return out;
    }
    c.Address = *a;
  } else if (!c.Address.empty() && !addressChecksumOK(c.Address)) {
    // The file's address is taken as written, but one that no key stands behind (a
    // character changed by hand) would pay every block to nobody.
    out.kind = SettingsOutcome::Kind::Fail;
    out.error = kInvalidAddress;
    return out;
  }
  if (!in.workerOption.empty()) c.Worker = cleanWorker(in.workerOption);
  if (in.threadsOption > 0) c.Threads = in.threadsOption;
  if (c.Address.empty()) {
    if (in.json) {
      out.kind = SettingsOutcome::Kind::Fail;
      out.error = kAddressRequired;
    } else {
      out.kind = SettingsOutcome::Kind::NeedWizard;
    }
  }
  return out;
}

LineReader::LineReader(int fd, const Context& ctx) : fd_(fd), ctx_(ctx) {
  // The eventfd lets one poll wait for both input and cancellation. If it cannot be created, wake_
  // stays negative and readLine polls in short slices instead.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) {
    // The callback captures the descriptor number rather than this, so it does not touch the
    // reader's members.
    int w = wake_;
    cb_ = ctx_.onDone([w] {
      uint64_t one = 1;
      [[maybe_unused]] auto r = ::write(w, &one, sizeof one);
    });
  }
}

LineReader::~LineReader() {
  // Unregistered before the close: the descriptor number may be reused at once, and a late
  // callback would then write into an unrelated file.
  cb_.reset();
  if (wake_ >= 0) ::close(wake_);
}

// Bytes read past a line feed stay in buf_ for the next call, so lines that arrive together come
// out one per call. Cancellation is tested first and wins over lines already buffered.
LineReader::Got LineReader::readLine(std::string& line, bool& overlong) {
  line.clear();
  overlong = false;
  bool dropping = false;  // past kMaxLine: the rest of this line is discarded
  for (;;) {
    if (ctx_.done()) return Got::Cancelled;
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      if (!dropping) line.append(buf_, 0, nl);
      buf_.erase(0, nl + 1);
      // The last chunk can carry a line over the limit: 4000 bytes held plus 150 before the line
      // feed make 4150, cut to 4096.
      if (line.size() > kMaxLine) {
        line.resize(kMaxLine);
        overlong = true;
      }
      return Got::Line;
    }
    // With 4000 bytes held and 4096 more without a line feed, 96 are kept and the rest dropped.
    // From then on chunks are discarded up to the line feed, so memory stays bounded however long
    // the line is.
    if (!dropping && line.size() + buf_.size() > kMaxLine) {
      line.append(buf_, 0, kMaxLine - line.size());
      overlong = true;
      dropping = true;
    } else if (!dropping) {
      line += buf_;
    }
    buf_.clear();
    // eof_ is never cleared: once the remaining text has been handed out, each further call
    // returns End unless the context is cancelled.
    if (eof_) {
      if (line.empty() && !overlong) return Got::End;
      return Got::Line;  // a last line without a line feed
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int nfds = wake_ >= 0 ? 2 : 1;
    // Without the eventfd nothing can interrupt the wait, so it ends every 200 ms for the loop to
    // test the context again.
    int pr = ::poll(fds, nfds, wake_ >= 0 ? -1 : 200);
    if (pr < 0) {
      if (errno == EINTR) continue;
      eof_ = true;
      continue;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN)) return Got::Cancelled;
    if (pr == 0) continue;
    // A hang-up also leads to a read, because a closed pipe may still hold bytes; the end is taken
    // from read returning 0.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        eof_ = true;  // a failed input is treated like its end
        continue;
      }
      if (n == 0) {
        eof_ = true;
        continue;
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
}

// Loops until an address is accepted, the input ends or the context is cancelled; cfg is filled
// only in the first case. Nothing is saved here.
WizardOutcome runWizard(std::string_view lang, const std::optional<Config>& file, LineReader& in, int outFd,
                        std::string_view defaultHubURL, std::string_view fallbackWorker, int64_t fallbackThreads) {
  WizardOutcome out;
  writeAll(outFd, wizardBanner());
  std::optional<std::string> address;
  while (!address) {
    writeAll(outFd, wizardPrompt(lang));
    std::string line;
    bool overlong = false;
    auto got = in.readLine(line, overlong);
    if (got == LineReader::Got::Cancelled) {
      out.kind = WizardOutcome::Kind::Cancelled;
      return out;
    }
    if (got == LineReader::Got::End) {
      out.kind = WizardOutcome::Kind::InputEnded;
      return out;
    }
    // A line that was cut is refused without looking at the part that was kept.
    if (!overlong) address = normalizeAddress(trimSpace(line));
    if (!address) writeAll(outFd, wizardRefusal(lang));
  }
  std::string worker = file && !file->Worker.empty() ? file->Worker : std::string(fallbackWorker);
  out.cfg.Address = *address;
  out.cfg.Worker = cleanWorker(worker);
  out.cfg.Threads = file && file->Threads >= 1 ? file->Threads : fallbackThreads;
  out.cfg.Endpoint = defaultHubURL;
  out.cfg.Lang = lang;
  return out;
}

}  // namespace kiv::driver
