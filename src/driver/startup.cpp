/*
 * Settles start-up values from the options, the environment and the deployment. None of these
 * functions reports an error: an unusable language or interval quietly gives way to its default.
 * They share no state of their own, so they can be called in any order.
 */
#include "driver/startup.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "ledger/ledger.hpp"

namespace kiv::driver {

std::string detectLang(std::string_view option) {
  std::string v = toLowerAscii(trimSpace(option));
  if (v == "ru" || v == "en") return v;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* e = std::getenv(name);
    // Any of the three variables can choose Russian: LC_ALL=en_US.UTF-8 with LANG=ru_RU.UTF-8
    // still gives "ru".
    if (e && toLowerAscii(e).rfind("ru", 0) == 0) return "ru";
  }
  return "en";
}

namespace {
// Whole seconds from 1 to 3600, else the fallback.
std::chrono::seconds intervalSetting(const char* value, std::chrono::seconds fallback) {
  if (!value) return fallback;
  std::string_view v = trimSpace(value);
  // Four digits are enough for 3600, and the limit keeps n from overflowing. "0030" counts as 30,
  // while "00030" gets the fallback.
  if (v.empty() || v.size() > 4) return fallback;
  int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 3600 ? std::chrono::seconds(n) : fallback;
}
}  // namespace

std::chrono::seconds statusLineInterval(const char* value) { return intervalSetting(value, std::chrono::seconds(30)); }
std::chrono::seconds statusLineInterval() { return statusLineInterval(std::getenv("KIV_STATUS_INTERVAL")); }

std::chrono::seconds syncLineInterval(const char* value) { return intervalSetting(value, std::chrono::seconds(5)); }
std::chrono::seconds syncLineInterval() { return syncLineInterval(std::getenv("KIV_SYNC_INTERVAL")); }

std::string resolveHubURL(const Options& o, const Deployment& d) {
  std::string url(trimSpace(o.hub));
  if (url.empty()) url = std::string(trimSpace(o.endpoint));
  if (url.empty() && !o.noHub) url = d.hubURL;
  return url;
}

std::string resolveDataDir(const Options& o) {
  std::string dir(trimSpace(o.dataDir));
  if (dir.empty()) dir = defaultChainDir();
  return dir;
}

std::vector<std::string> bootstrapList(const Options& o) {
  auto list = splitCSV(o.seeds);
  for (auto& p : splitCSV(o.peers)) list.push_back(std::move(p));
  return list;
}

}  // namespace kiv::driver
