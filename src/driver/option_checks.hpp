// Values that parse as their option's kind but cannot be meant: refused before anything
// starts (with the option's name and the value), or taken with a warning where the node
// can still run as the operator most likely wants.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "driver/options.hpp"

namespace kiv::driver {

struct OptionCheck {
  std::optional<std::string> error;   // ends the start with exit status 2
  std::vector<std::string> warnings;  // one line each on standard error
};

// given: the names of the options on the command line (ParseResult::given).
OptionCheck checkOptions(const Options& o, const std::vector<std::string>& given);

}  // namespace kiv::driver
