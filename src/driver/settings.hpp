// The miner's settings: the payout address, the worker name and the thread count, from
// defaults, the configuration file kiv-node.json and the options, and the first-run
// wizard that asks for the address when nothing else gives one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/record.hpp"

namespace kiv::driver {

struct Config {
  std::string Address;
  std::string Worker;
  int64_t Threads = 0;
  std::string Endpoint;  // written to the file, never read back
  std::string Lang;      // written to the file, never read back
  bool operator==(const Config&) const = default;
};

// "kiv" + body for a bare body or a prefixed address (the bare form is tried first);
// nullopt when the text is neither, or when its body fails addressChecksumOK.
std::optional<std::string> normalizeAddress(std::string_view s);

// Trims, replaces each character (whole UTF-8 character) outside [A-Za-z0-9._-] by one
// "-", keeps at most 48 bytes; "worker-1" when nothing is left.
std::string cleanWorker(std::string_view s);
std::string defaultWorker();
// Logical CPUs available to the process minus one, at least 1.
int64_t defaultThreads();
int64_t threadsForCPUs(int64_t cpus);

inline constexpr const char* kConfigFileName = "kiv-node.json";

// "kiv-node.json" beside the running executable when anything exists there, otherwise in
// the default chain directory. --data-dir never moves it.
std::string configPath();
std::string configPathFor(const std::optional<std::filesystem::path>& executable, const std::string& defaultDir);
std::optional<std::filesystem::path> executablePath();

Result<Config> loadConfig(const std::string& path);
// Indented with two spaces, no final line feed, file 0600, directory made 0755.
Status saveConfig(const std::string& path, const Config& cfg);
std::string encodeConfig(const Config& cfg);

// ---- resolution ----
struct SettingsInputs {
  std::optional<Config> file;  // what loadConfig gave, or none
  std::string addressOption;
  std::string workerOption;
  int64_t threadsOption = 0;
  bool json = false;
  std::string hubURL;  // as resolved from the options (empty with --no-hub alone)
  std::string lang;
  std::string defaultWorker;
  int64_t defaultThreads = 1;
};

struct SettingsOutcome {
  enum class Kind { Ready, Fail, NeedWizard };
  Kind kind = Kind::Ready;
  Config cfg;          // Ready
  std::string error;   // Fail: the message of the error event or standard-error line
};
SettingsOutcome resolveSettings(const SettingsInputs& in);

// ---- the first-run wizard ----

// Reads lines from a file descriptor; a cancelled context interrupts the wait.
class LineReader {
 public:
  LineReader(int fd, const Context& ctx);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  enum class Got { Line, End, Cancelled };
  // A line without its line feed (a last line without one counts). Lines longer than
  // kMaxLine are cut there and flagged.
  Got readLine(std::string& line, bool& overlong);
  static constexpr size_t kMaxLine = 4096;

 private:
  int fd_;
  int wake_ = -1;  // eventfd, readable once the context ends
  Context ctx_;
  Context::Callback cb_;
  std::string buf_;
  bool eof_ = false;
};

struct WizardOutcome {
  enum class Kind { Done, InputEnded, Cancelled };
  Kind kind = Kind::Done;
  Config cfg;
};
// Prompts on outFd until a valid address is read. The result carries the file's worker
// and threads (or the defaults) and the hub's default URL.
WizardOutcome runWizard(std::string_view lang, const std::optional<Config>& file, LineReader& in, int outFd,
                        std::string_view defaultHubURL, std::string_view fallbackWorker, int64_t fallbackThreads);

}  // namespace kiv::driver

template <>
struct kiv::json::Schema<kiv::driver::Config> {
  using T = kiv::driver::Config;
  static constexpr auto fields =
      std::make_tuple(field("address", &T::Address), field("worker", &T::Worker), field("threads", &T::Threads),
                      field("endpoint", &T::Endpoint), field("lang", &T::Lang));
};
