#include "subcommands.hpp"

#include <algorithm>
#include <cstdio>

namespace kiv::tools {

int Tool::usageError(const std::string& msg) const {
  std::fprintf(stderr, "%s: %s\n\n%s", name_.c_str(), msg.c_str(), usage_.c_str());
  return 2;
}

int Tool::failure(const std::string& msg) const {
  std::fprintf(stderr, "%s: %s\n", name_.c_str(), msg.c_str());
  return 1;
}

int Tool::help() const {
  std::fputs(usage_.c_str(), stdout);
  return 0;
}

std::string Invocation::value(const std::string& name) const {
  auto it = options_.find(name);
  return it == options_.end() ? std::string() : it->second;
}

namespace {

ParsedCommandLine error(std::string msg) {
  ParsedCommandLine p;
  p.kind = ParsedCommandLine::Kind::Error;
  p.message = std::move(msg);
  return p;
}

}  // namespace

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<Subcommand>& commands) {
  if (args.empty()) return error("a command is needed");
  // A call for help wins over everything else on the line, wherever it stands.
  for (const auto& a : args)
    if (a == "-h" || a == "--help" || a == "help") {
      ParsedCommandLine p;
      p.kind = ParsedCommandLine::Kind::Help;
      return p;
    }
  const std::string& cmd = args[0];
  auto command = std::find_if(commands.begin(), commands.end(), [&](const Subcommand& c) { return c.name == cmd; });
  if (command == commands.end()) return error("unknown command \"" + cmd + "\"");

  std::map<std::string, std::string> opt;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.rfind("--", 0) != 0) return error("unexpected argument \"" + a + "\"");
    std::string name = a.substr(2), value;
    size_t eq = name.find('=');
    const bool flag = std::find(command->flags.begin(), command->flags.end(), name.substr(0, eq)) != command->flags.end();
    if (flag) {
      if (eq != std::string::npos) return error("--" + name.substr(0, eq) + " takes no value");
    } else if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    } else {
      if (i + 1 >= args.size()) return error("--" + name + " needs a value");
      value = args[++i];
    }
    if (!flag && std::find(command->options.begin(), command->options.end(), name) == command->options.end())
      return error("unknown option --" + name + " for " + cmd);
    if (opt.count(name)) return error("--" + name + " given twice");
    opt[name] = value;
  }
  ParsedCommandLine p;
  p.kind = ParsedCommandLine::Kind::Run;
  p.command = &*command;
  p.invocation = Invocation(cmd, std::move(opt));
  return p;
}

int dispatch(const Tool& tool, const std::vector<std::string>& args, const std::vector<Subcommand>& commands) {
  ParsedCommandLine p = parseCommandLine(args, commands);
  switch (p.kind) {
    case ParsedCommandLine::Kind::Help:
      return tool.help();
    case ParsedCommandLine::Kind::Error:
      return tool.usageError(p.message);
    case ParsedCommandLine::Kind::Run:
      break;
  }
  return p.command->run(tool, p.invocation);
}

}  // namespace kiv::tools
