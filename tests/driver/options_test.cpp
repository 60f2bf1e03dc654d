#include <gtest/gtest.h>

#include "driver/options.hpp"
#include "driver/startup.hpp"

namespace kiv::driver {
namespace {

Deployment testDeployment() {
  Deployment d;
  d.hubURL = "https://hub.test";
  d.seeds = "s1.test:3090,s2.test:3090";
  d.genesisHash = std::string(64, 'a');
  return d;
}

ParseResult parse(std::vector<std::string> args) { return parseOptions(args, testDeployment()); }

TEST(DriverOptions, DefaultsFollowTheTableAndTheDeployment) {
  auto r = parse({});
  ASSERT_EQ(r.kind, ParseResult::Kind::Run);
  const Options& o = r.options;
  EXPECT_EQ(o.listen, ":3090");
  EXPECT_EQ(o.seeds, "s1.test:3090,s2.test:3090");
  EXPECT_EQ(o.genesisHash, std::string(64, 'a'));
  EXPECT_EQ(o.finalityDepth, 6);
  EXPECT_EQ(o.minFee, 0.0001);
  EXPECT_EQ(o.mineDiffBits, 0);
  EXPECT_EQ(o.threads, 0);
  EXPECT_FALSE(o.json || o.noHub || o.isPublic || o.seedOnly || o.version);
  EXPECT_TRUE(o.address.empty() && o.hub.empty() && o.endpoint.empty() && o.dataDir.empty() && o.peers.empty());
}

TEST(DriverOptions, SyntaxForms) {
  struct Case {
    std::vector<std::string> args;
    std::string address;
  };
  std::vector<Case> cases = {
      {{"--address=A1"}, "A1"},   {{"-address=A1"}, "A1"},        {{"--address", "A1"}, "A1"},
      {{"-address", "A1"}, "A1"}, {{"--address=a=b"}, "a=b"},     {{"--address="}, ""},
      {{"--address", "-x"}, "-x"},  // the next argument is the value even when it looks like an option
      {{"--address=1", "--address=2"}, "2"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Run) << c.args[0] << " " << r.message;
    EXPECT_EQ(r.options.address, c.address) << c.args[0];
  }
}

TEST(DriverOptions, SwitchesAcceptTrueAndFalseButTakeNoNextArgument) {
  EXPECT_TRUE(parse({"--json"}).options.json);
  EXPECT_TRUE(parse({"-json"}).options.json);
  EXPECT_TRUE(parse({"--json=true"}).options.json);
  EXPECT_FALSE(parse({"--json=false"}).options.json);
  EXPECT_FALSE(parse({"--json", "--json=false"}).options.json);
  // "false" after a bare switch is not its value: it is the first non-option.
  auto r = parse({"--json", "false", "--public"});
  EXPECT_TRUE(r.options.json);
  EXPECT_FALSE(r.options.isPublic);
  auto bad = parse({"--no-hub=maybe"});
  EXPECT_EQ(bad.kind, ParseResult::Kind::Error);
  EXPECT_EQ(bad.message, "invalid boolean value \"maybe\" for -no-hub: parse error");
}

TEST(DriverOptions, AWordThatIsNotAnOptionIsRefusedAndALoneDoubleDashEndsTheOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string word;
  };
  for (const auto& c : std::vector<Case>{{{"run", "--json"}, "run"},
                                         {{"--", "--json"}, "--json"},
                                         {{"-", "--json"}, "-"},
                                         {{"--public", "x", "--json"}, "x"}}) {
    auto r = parse(c.args);
    EXPECT_EQ(r.kind, ParseResult::Kind::Error) << c.word;
    EXPECT_EQ(r.message, "unexpected argument \"" + c.word + "\": kiv-node takes options only");
  }
  auto r = parse({"--public", "--"});
  EXPECT_EQ(r.kind, ParseResult::Kind::Run);
  EXPECT_TRUE(r.options.isPublic);
  EXPECT_EQ(parse({"--threads=2", "-json", "--public"}).given, (std::vector<std::string>{"threads", "json", "public"}));
}

TEST(DriverOptions, NumbersAndIntegers) {
  struct Case {
    std::vector<std::string> args;
    int64_t threads;
    double minFee;
  };
  std::vector<Case> ok = {
      {{"--threads=4"}, 4, 0.0001},
      {{"--threads", "-3"}, -3, 0.0001},
      {{"--threads=0x10"}, 16, 0.0001},
      {{"--threads=010"}, 8, 0.0001},
      {{"--threads=0b11"}, 3, 0.0001},
      {{"--threads=1_000"}, 1000, 0.0001},
      {{"--threads=9223372036854775807"}, INT64_MAX, 0.0001},
      {{"--threads=-9223372036854775808"}, INT64_MIN, 0.0001},
      {{"--min-fee=0.5"}, 0, 0.5},
      {{"--min-fee", "2"}, 0, 2},
      {{"--min-fee=1e-3"}, 0, 0.001},
      {{"--min-fee=-1.25"}, 0, -1.25},
  };
  for (const auto& c : ok) {
    auto r = parse(c.args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Run) << c.args[0] << ": " << r.message;
    EXPECT_EQ(r.options.threads, c.threads) << c.args[0];
    EXPECT_EQ(r.options.minFee, c.minFee) << c.args[0];
  }
  EXPECT_EQ(parse({"--mine-diff-bits", "4.5"}).options.mineDiffBits, 4.5);
  EXPECT_EQ(parse({"--finality-depth=0"}).options.finalityDepth, 0);
}

TEST(DriverOptions, ErrorsCarryTheParserMessage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  std::vector<Case> cases = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--address"}, "flag needs an argument: -address"},
      {{"--json", "--threads"}, "flag needs an argument: -threads"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--threads=abc"}, "invalid value \"abc\" for flag -threads: parse error"},
      {{"--threads=1.5"}, "invalid value \"1.5\" for flag -threads: parse error"},
      {{"--threads="}, "invalid value \"\" for flag -threads: parse error"},
      {{"--threads= 4"}, "invalid value \" 4\" for flag -threads: parse error"},
      {{"--threads=1__0"}, "invalid value \"1__0\" for flag -threads: parse error"},
      {{"--threads=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -threads: value out of range"},
      {{"--finality-depth", "x"}, "invalid value \"x\" for flag -finality-depth: parse error"},
      {{"--min-fee=abc"}, "invalid value \"abc\" for flag -min-fee: parse error"},
      {{"--min-fee=1e999"}, "invalid value \"1e999\" for flag -min-fee: value out of range"},
      {{"--mine-diff-bits="}, "invalid value \"\" for flag -mine-diff-bits: parse error"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.args);
    EXPECT_EQ(r.kind, ParseResult::Kind::Error) << c.args[0];
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(DriverOptions, HelpIsRecognisedInEveryForm) {
  for (auto a : {"-h", "--h", "-help", "--help"}) EXPECT_EQ(parse({a}).kind, ParseResult::Kind::Help) << a;
  // An error before the help request wins, a stray word included; after "--" nothing is read.
  EXPECT_EQ(parse({"--bogus", "-h"}).kind, ParseResult::Kind::Error);
  EXPECT_EQ(parse({"x", "-h"}).kind, ParseResult::Kind::Error);
  EXPECT_EQ(parse({"-h", "x"}).kind, ParseResult::Kind::Help);
}

TEST(DriverOptions, UsageListsEveryOptionInOrderWithHelpAndDefault) {
  std::string u = usageText(testDeployment());
  const char* names[] = {"address",  "worker",         "threads", "endpoint",       "hub",       "no-hub",
                         "public",   "listen",         "advertise", "peers",        "seeds",     "data-dir",
                         "genesis-hash", "finality-depth", "min-fee", "mine-diff-bits", "seed-only", "bridge-api",
                         "lang",     "json",           "version", "quiet", "hub-ca"};
  size_t pos = 0;
  for (const char* n : names) {
    size_t at = u.find(std::string("\n  -") + n + " ", pos);
    if (at == std::string::npos) at = u.find(std::string("\n  -") + n + "\n", pos);
    ASSERT_NE(at, std::string::npos) << n;
    pos = at + 1;
  }
  EXPECT_NE(u.find("  -hub string\n    \tkivchain hub URL (default https://hub.test)\n"), std::string::npos);
  EXPECT_NE(u.find("  -listen string\n    \tP2P listen address when --public is set (default \":3090\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -seeds string\n    \tcomma-separated bootstrap seed peers (default \"s1.test:3090,s2.test:3090\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -genesis-hash string\n    \texpected genesis #0 block hash (default \"" + std::string(64, 'a') +
                   "\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -finality-depth int\n    \tfinality checkpoint depth in blocks (default 6)\n"), std::string::npos);
  EXPECT_NE(u.find("  -min-fee float\n    \tminimum P2P transaction fee in dravo (default 0.0001)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -json\n    \temit newline-delimited JSON status events\n"), std::string::npos);
  EXPECT_NE(u.find("  -mine-diff-bits float\n    \toverride PoW difficulty bits in autonomous P2P mode (0 = auto "
                   "from chain)\n"),
            std::string::npos);
}

TEST(DriverSplitCSV, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitCSV("a:1,,b:2 , "), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(splitCSV("a:1,a:1"), (std::vector<std::string>{"a:1", "a:1"}));
  EXPECT_EQ(splitCSV(""), std::vector<std::string>{});
  EXPECT_EQ(splitCSV(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(splitCSV("not-a-host"), std::vector<std::string>{"not-a-host"});
}

TEST(DriverStartup, BootstrapIsSeedsThenPeers) {
  Options o;
  o.seeds = "s1:1, s2:2";
  o.peers = "p1:3,s1:1";
  EXPECT_EQ(bootstrapList(o), (std::vector<std::string>{"s1:1", "s2:2", "p1:3", "s1:1"}));
  o.seeds = "";
  EXPECT_EQ(bootstrapList(o), (std::vector<std::string>{"p1:3", "s1:1"}));
}

TEST(DriverStartup, HubURLResolution) {
  Deployment d = testDeployment();
  struct Case {
    std::string hub, endpoint;
    bool noHub;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "", false, "https://hub.test"},
      {"  ", "", false, "https://hub.test"},
      {"", " http://e:1 ", false, "http://e:1"},
      {" http://h:1\t", "http://e:1", false, "http://h:1"},
      {"", "", true, ""},
      {"http://h:1", "", true, "http://h:1"},
      {"", "http://e:1", true, "http://e:1"},
  };
  for (const auto& c : cases) {
    Options o;
    o.hub = c.hub;
    o.endpoint = c.endpoint;
    o.noHub = c.noHub;
    EXPECT_EQ(resolveHubURL(o, d), c.want) << "hub=" << c.hub << " endpoint=" << c.endpoint;
  }
}

class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (auto& [n, v] : saved_) {
      if (v) setenv(n.c_str(), v->c_str(), 1);
      else unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DriverStartup, ConsoleLineIntervals) {
  // The status line's default is 30 s, the sync line's 5 s; both read the same way.
  struct Case {
    const char* value;
    int64_t seconds;  // 0: the default
  } cases[] = {{nullptr, 0}, {"", 0}, {"7", 7}, {" 1 ", 1}, {"3600", 3600}, {"0", 0},
               {"3601", 0}, {"-5", 0}, {"2s", 0}, {"99999999999", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(statusLineInterval(c.value).count(), c.seconds ? c.seconds : 30);
    EXPECT_EQ(syncLineInterval(c.value).count(), c.seconds ? c.seconds : 5);
  }
}

TEST(DriverStartup, DetectLang) {
  EnvGuard g;
  EXPECT_EQ(detectLang(""), "en");
  EXPECT_EQ(detectLang(" RU "), "ru");
  EXPECT_EQ(detectLang("En"), "en");
  setenv("LANG", "ru_RU.UTF-8", 1);
  EXPECT_EQ(detectLang("en"), "en");   // the option wins
  EXPECT_EQ(detectLang("rus"), "ru");  // longer than two letters: ignored, the environment decides
  setenv("LC_ALL", "C.UTF-8", 1);      // set to something else: the search goes on
  EXPECT_EQ(detectLang(""), "ru");
  unsetenv("LANG");
  EXPECT_EQ(detectLang("ru_RU"), "en");
  setenv("LC_MESSAGES", "RU_ru", 1);
  EXPECT_EQ(detectLang(""), "ru");
}

}  // namespace
}  // namespace kiv::driver
