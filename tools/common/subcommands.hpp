// The command line of the offline tools (kiv-chain, kiv-wallet):
//   TOOL COMMAND [--name VALUE | --name=VALUE]...
// Each command takes the options its table row names, each at most once and with a value
// (its flags without one); -h, --help or help anywhere prints the usage. Exit status 2 for
// a bad command line.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kiv::tools {

// A tool's name and usage text, and the two kinds of error line it writes.
class Tool {
 public:
  Tool(std::string name, std::string usage) : name_(std::move(name)), usage_(std::move(usage)) {}
  // "NAME: msg", a blank line and the usage on standard error; returns 2.
  int usageError(const std::string& msg) const;
  // "NAME: msg" on standard error; returns 1.
  int failure(const std::string& msg) const;
  // The usage on standard output; returns 0.
  int help() const;

 private:
  std::string name_, usage_;
};

// The command a command line names and the options given to it.
class Invocation {
 public:
  Invocation() = default;
  Invocation(std::string command, std::map<std::string, std::string> options)
      : command_(std::move(command)), options_(std::move(options)) {}
  const std::string& command() const { return command_; }
  bool has(const std::string& name) const { return options_.count(name) != 0; }
  // The option's value, or "" when it was not given.
  std::string value(const std::string& name) const;
  const std::map<std::string, std::string>& options() const { return options_; }

 private:
  std::string command_;
  std::map<std::string, std::string> options_;
};

struct Subcommand {
  std::string name;
  std::vector<std::string> options;  // the names it takes, without the dashes
  std::function<int(const Tool&, const Invocation&)> run;
  std::vector<std::string> flags = {};  // options given without a value
};

struct ParsedCommandLine {
  enum class Kind { Run, Help, Error };
  Kind kind = Kind::Error;
  const Subcommand* command = nullptr;  // for Kind::Run
  Invocation invocation;                // for Kind::Run
  std::string message;                  // for Kind::Error
};

// Reads the arguments after the program name against the table of commands.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<Subcommand>& commands);

// Reads the arguments and runs the command they name: the usage and 0 for help, a usage
// error and 2 for a bad command line, otherwise what the command returns.
int dispatch(const Tool& tool, const std::vector<std::string>& args, const std::vector<Subcommand>& commands);

}  // namespace kiv::tools
