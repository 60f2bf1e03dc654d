// The driver's readers of outside text: the configuration file and the command line.
#pragma once

#include "common.hpp"
#include "driver/deployment.hpp"
#include "driver/options.hpp"
#include "driver/settings.hpp"

namespace kiv::fuzz {

// Feeds outside text to the driver's readers and checks what comes back. configTarget writes the
// input to a scratch file, loads it, saves and reloads the result, then resolves settings from it;
// cmdlineTarget cuts the input into arguments and parses them. Both pass the address and worker
// they obtain to checkCleaning, which uses workerChar for the allowed characters. Input that a
// reader refuses ends the run without a finding.
inline bool workerChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// What the cleaning of an address and a worker name must give for any text.
inline Finding checkCleaning(std::string_view address, std::string_view worker) {
  std::string w = driver::cleanWorker(worker);
  // Holds for an empty worker too: cleaning must still yield a name of 1 to 48 bytes.
  if (w.empty() || w.size() > 48) return "cleanWorker gave a name of " + std::to_string(w.size()) + " bytes";
  for (char c : w)
    if (!workerChar(c)) return "cleanWorker left a character outside [A-Za-z0-9._-]: " + w;
  if (driver::cleanWorker(w) != w) return "cleanWorker is not stable on its own result: " + w;
  // An address that does not normalize is a valid outcome, so only an accepted one is checked.
  if (auto a = driver::normalizeAddress(address)) {
    if (!a->starts_with("kiv")) return "normalizeAddress gave " + *a;
    auto again = driver::normalizeAddress(*a);
    if (!again || *again != *a) return "normalizeAddress is not stable on its own result: " + *a;
  }
  return std::nullopt;
}

// The input as kiv-node.json: loadConfig, the save/load round trip of what it read, and
// the settings resolution from it.
inline Finding configTarget(std::string_view in) {
  // Static, so the directory is set up under the scratch path once and each run overwrites the
  // same files.
  static const std::filesystem::path dir = scratch().path() / "config";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string path = (dir / driver::kConfigFileName).string();
  if (!writeWhole(path, in)) return "cannot write the configuration file";
  auto cfg = driver::loadConfig(path);
  if (!cfg) return std::nullopt;
  if (auto f = checkCleaning(cfg->Address, cfg->Worker)) return f;
  const std::string saved = (dir / "saved.json").string();
  if (auto err = driver::saveConfig(saved, cfg.value()); !err.ok()) return "saveConfig of a loaded file failed: " + err.error().message();
  auto back = driver::loadConfig(saved);
  if (!back) return "a saved configuration does not load: " + back.error().message();
  // operator== decides whether the reload matched; differ only names the field. When differ finds
  // nothing, as with two NaN values, the fallback text reports the mismatch.
  if (!(back.value() == cfg.value())) {
    auto d = differ(cfg.value(), back.value(), "Config");
    return "configuration changed through save and load: " + d.value_or("(operator== only)");
  }
  // The same configuration is resolved with JSON mode off and on. Outcomes other than Ready and
  // Fail pass unchecked.
  for (bool jsonMode : {false, true}) {
    driver::SettingsInputs si;
    si.file = cfg.value();
    si.json = jsonMode;
    si.hubURL = driver::kDefaultHubURL;
    si.lang = "en";
    si.defaultWorker = "worker-1";
    si.defaultThreads = 1;
    auto out = driver::resolveSettings(si);
    if (out.kind == driver::SettingsOutcome::Kind::Ready) {
      if (out.cfg.Address.empty()) return "settings ready without an address";
      if (out.cfg.Threads < 1) return "settings ready with threads below 1";
    }
    if (out.kind == driver::SettingsOutcome::Kind::Fail && out.error.empty()) return "settings failed without a message";
  }
  return std::nullopt;
}

// The input split at NUL bytes into the arguments after the program name.
inline Finding cmdlineTarget(std::string_view in) {
  static const driver::Deployment dep = driver::networkDeployment();
  std::vector<std::string> args;
  size_t pos = 0;
  // Empty arguments between NULs are kept: "a", NUL, NUL, "b" gives "a", "" and "b". A final NUL
  // adds no extra empty argument, because pos then equals the size. Input past 256 arguments is
  // ignored.
  while (pos <= in.size() && args.size() < 256) {
    size_t z = in.find('\0', pos);
    if (z == std::string_view::npos) {
      if (pos < in.size()) args.emplace_back(in.substr(pos));
      break;
    }
    args.emplace_back(in.substr(pos, z - pos));
    pos = z + 1;
  }
  auto r = driver::parseOptions(args, dep);
  if (r.kind == driver::ParseResult::Kind::Error && r.message.empty()) return "command-line error without a message";
  if (r.kind == driver::ParseResult::Kind::Run) {
    if (auto f = checkCleaning(r.options.address, r.options.worker)) return f;
    (void)driver::splitCSV(r.options.peers);
    for (const auto& s : driver::splitCSV(r.options.seeds))
      if (s.empty()) return "splitCSV kept an empty piece";
  }
  return std::nullopt;
}

}  // namespace kiv::fuzz
