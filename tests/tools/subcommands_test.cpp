// The command line the offline tools share: what a line is read as, and which command runs.
#include "subcommands.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using kiv::tools::Invocation;
using kiv::tools::ParsedCommandLine;
using kiv::tools::Subcommand;
using kiv::tools::Tool;
using Kind = ParsedCommandLine::Kind;
using Options = std::map<std::string, std::string>;

// The commands the parser tests read against. Static, because a reference is returned. "cut" lists
// "all" as a flag, an option without a value; "show" has no flags. The handlers' results 10 and 11
// play no part in parsing.
const std::vector<Subcommand>& table() {
  static const std::vector<Subcommand> t = {
      {"show", {"dir"}, [](const Tool&, const Invocation&) { return 10; }},
      {"cut", {"dir", "to"}, [](const Tool&, const Invocation&) { return 11; }, {"all"}},
  };
  return t;
}

TEST(ToolCommandLine, ReadsCommandsAndOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Kind kind;
    const char* command;  // for Run
    Options options;      // for Run
    const char* message;  // for Error
  };
  // Only the first = splits, so --dir=a=b gives "a=b". The next argument is taken as the value
  // even when it starts with dashes. Help wins wherever it stands, even as a value. Faults are
  // told from left to right, so --x=1 is named before the missing value of --dir. A missing value
  // is told before an unknown name: show --all "needs a value", while show --to 4 is an "unknown
  // option".
  const std::vector<Case> cases = {
      {"value as the next argument", {"cut", "--dir", "d", "--to", "4"}, Kind::Run, "cut", {{"dir", "d"}, {"to", "4"}}, ""},
      {"value after =", {"cut", "--dir=d", "--to=4"}, Kind::Run, "cut", {{"dir", "d"}, {"to", "4"}}, ""},
      {"value holding =", {"show", "--dir=a=b"}, Kind::Run, "show", {{"dir", "a=b"}}, ""},
      {"empty value after =", {"show", "--dir="}, Kind::Run, "show", {{"dir", ""}}, ""},
      {"value starting with dashes", {"show", "--dir", "--to"}, Kind::Run, "show", {{"dir", "--to"}}, ""},
      {"no options", {"show"}, Kind::Run, "show", {}, ""},
      {"flag between options", {"cut", "--dir", "d", "--all", "--to", "4"}, Kind::Run, "cut",
       {{"dir", "d"}, {"all", ""}, {"to", "4"}}, ""},
      {"flag last", {"cut", "--all"}, Kind::Run, "cut", {{"all", ""}}, ""},
      {"flag with a value", {"cut", "--all=1"}, Kind::Error, "", {}, "--all takes no value"},
      {"flag of another command", {"show", "--all"}, Kind::Error, "", {}, "--all needs a value"},
      {"flag given twice", {"cut", "--all", "--all"}, Kind::Error, "", {}, "--all given twice"},
      {"help alone", {"--help"}, Kind::Help, "", {}, ""},
      {"-h after an unknown command", {"bogus", "-h"}, Kind::Help, "", {}, ""},
      {"help as an option's value", {"show", "--dir", "help"}, Kind::Help, "", {}, ""},
      {"nothing", {}, Kind::Error, "", {}, "a command is needed"},
      {"unknown command", {"bogus", "--dir", "d"}, Kind::Error, "", {}, "unknown command \"bogus\""},
      {"option of another command", {"show", "--to", "4"}, Kind::Error, "", {}, "unknown option --to for show"},
      {"bare argument", {"show", "d"}, Kind::Error, "", {}, "unexpected argument \"d\""},
      {"single dash", {"show", "-dir", "d"}, Kind::Error, "", {}, "unexpected argument \"-dir\""},
      {"no value at the end", {"show", "--dir"}, Kind::Error, "", {}, "--dir needs a value"},
      {"given twice", {"cut", "--to", "1", "--to=2"}, Kind::Error, "", {}, "--to given twice"},
      {"unknown option before a missing value", {"show", "--x=1", "--dir"}, Kind::Error, "", {}, "unknown option --x for show"},
      {"a lone --", {"show", "--"}, Kind::Error, "", {}, "-- needs a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine p = kiv::tools::parseCommandLine(c.args, table());
    // Stops the test on a wrong kind, since command is looked at for Run and message is the text
    // for Error.
    ASSERT_EQ(p.kind, c.kind) << p.message;
    if (c.kind == Kind::Run) {
      ASSERT_NE(p.command, nullptr);
      EXPECT_EQ(p.command->name, c.command);
      EXPECT_EQ(p.invocation.command(), c.command);
      // Compares the whole map, so an option too many fails too. A flag appears with an empty
      // value.
      EXPECT_EQ(p.invocation.options(), c.options);
    }
    if (c.kind == Kind::Error) {
      EXPECT_EQ(p.message, c.message);
    }
  }
}

TEST(ToolCommandLine, DispatchRunsTheNamedCommandWithItsOptions) {
  std::vector<std::string> seen;
  // Makes a handler that notes its call in seen and returns the given status. status is captured
  // by value because the handler runs after record has returned; seen is shared by reference and
  // must outlive the commands.
  auto record = [&](int status) {
    return [&seen, status](const Tool&, const Invocation& line) {
      // value gives an empty text both for a missing option and for --to=, so has is needed to
      // tell them apart.
      seen.push_back(line.command() + " dir=" + line.value("dir") + " to=" + line.value("to") +
                     (line.has("to") ? " (to given)" : ""));
      return status;
    };
  };
  const std::vector<Subcommand> commands = {{"show", {"dir"}, record(0)}, {"cut", {"dir", "to"}, record(1)}};
  const Tool tool("kiv-test", "usage\n");
  // dispatch passes on the handler's own status, here 1 and then 0.
  EXPECT_EQ(kiv::tools::dispatch(tool, {"cut", "--dir", "d", "--to="}, commands), 1);
  EXPECT_EQ(kiv::tools::dispatch(tool, {"show", "--dir=e"}, commands), 0);
  // A bad line is a usage error and runs nothing.
  EXPECT_EQ(kiv::tools::dispatch(tool, {"show", "--to", "3"}, commands), 2);
  // Two entries for three calls, in call order: the refused line reached no handler.
  EXPECT_EQ(seen, (std::vector<std::string>{"cut dir=d to= (to given)", "show dir=e to="}));
}

}  // namespace
