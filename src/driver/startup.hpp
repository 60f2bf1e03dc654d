// The first stretch of the start: the values resolved from the options and the
// environment before the chain store is opened.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "driver/options.hpp"

namespace kiv::driver {

// "ru" or "en": the option when it is exactly one of them (trimmed, any case), else
// "ru" when LC_ALL, LC_MESSAGES or LANG begins with "ru", else "en".
std::string detectLang(std::string_view option);

// --hub, else --endpoint (both trimmed), else the default unless --no-hub.
std::string resolveHubURL(const Options& o, const Deployment& d);

// --data-dir trimmed, or the default chain directory.
std::string resolveDataDir(const Options& o);

// The --seeds entries followed by the --peers entries, duplicates kept.
std::vector<std::string> bootstrapList(const Options& o);

// The interval of the console status line: KIV_STATUS_INTERVAL in whole seconds
// (1 to 3600), else 30 seconds.
std::chrono::seconds statusLineInterval(const char* value);
std::chrono::seconds statusLineInterval();
// The interval of the console line of a long sync: KIV_SYNC_INTERVAL in whole seconds
// (1 to 3600), else 5 seconds.
std::chrono::seconds syncLineInterval(const char* value);
std::chrono::seconds syncLineInterval();

}  // namespace kiv::driver
