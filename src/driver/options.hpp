// The command line of kiv-node: the 23 options, their parser and the usage text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "driver/deployment.hpp"

namespace kiv::driver {

// The parsed options, unchanged; defaults as the usage text shows them.
struct Options {
  std::string address;
  std::string worker;
  int64_t threads = 0;
  std::string endpoint;
  std::string hub;
  bool noHub = false;
  bool noFollowHub = false;
  bool isPublic = false;
  std::string listen = ":3090";
  std::string advertise;
  std::string peers;
  std::string seeds;        // default from the deployment
  std::string dataDir;
  std::string genesisHash;  // default from the deployment
  int64_t finalityDepth = 6;
  double minFee = 0.0001;
  double mineDiffBits = 0;
  bool seedOnly = false;
  std::string bridgeAPI;
  std::string lang;
  bool json = false;
  bool version = false;
  bool quiet = false;
  std::string hubCA;
};

struct ParseResult {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Run;
  Options options;
  std::string message;  // the parser's message for Kind::Error
  std::vector<std::string> given;  // the names of the options on the command line, in order
};

// Parses the arguments after the program name: one or two leading dashes, a value after
// "=" or as the next argument, switches bare or with "=true"/"=false"; parsing stops
// after a lone "--". The node takes no other arguments: a word that is not an option is
// an error (it would otherwise hide every option after it).
ParseResult parseOptions(const std::vector<std::string>& args, const Deployment& d);

// Every option with its help text and (when not empty or zero) its default.
std::string usageText(const Deployment& d);

// Splits at commas, trims each piece, drops the empty ones.
std::vector<std::string> splitCSV(std::string_view s);

}  // namespace kiv::driver
