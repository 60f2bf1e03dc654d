#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <thread>

#include "driver/deployment.hpp"
#include "driver/settings.hpp"
#include "driver/startup.hpp"
#include "ledger/ledger.hpp"
#include "core/text.hpp"
#include "support/signing.hpp"
#include "support/tempdir.hpp"

namespace kiv::driver {
namespace {

using test::TempDir;

// Address bodies: a real 51-character address and a 73-character text of the alphabet.
const std::string kBody = test::testKey(1).address;
const std::string kBody73 = kBody + "ABCDEFGHJKLMNPQRSTUVWX";

// A 51-character address with a correct CRC-32 over another version byte.
std::string addressWithVersion(uint8_t version) {
  std::vector<uint8_t> p(37, 0x11);
  p[0] = version;
  uLong crc = crc32(crc32(0L, Z_NULL, 0), p.data(), 33);
  for (int i = 0; i < 4; ++i) p[33 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return encodeBase58(p);
}

TEST(DriverNormalizeAddress, Table) {
  ASSERT_EQ(kBody.size(), 51u);
  ASSERT_EQ(kBody73.size(), 73u);
  std::string kivBody73 = "kiv" + kBody73.substr(3);  // 73 alphabet characters that begin with "kiv"
  std::string lowered = toLowerAscii(kBody);
  std::string otherVersion = addressWithVersion(0x51);
  ASSERT_EQ(otherVersion.size(), 51u);
  ASSERT_TRUE(matchesBareAddress(otherVersion));
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {" \t" + kBody + " \n", "kiv" + kBody},
      {"kiv" + kBody, "kiv" + kBody},
      {"KIV" + kBody, "kiv" + kBody},
      {"KiV" + kBody, "kiv" + kBody},
      {addressWithVersion(0x50), "kiv" + addressWithVersion(0x50)},
      // The patterns match these, but no key can stand behind them.
      {kBody73, std::nullopt},
      {kivBody73, std::nullopt},
      {test::mistyped(kBody), std::nullopt},
      {test::mistyped(kBody, 20), std::nullopt},
      {"kiv" + test::mistyped(kBody), std::nullopt},
      {"kiv" + lowered, std::nullopt},
      {otherVersion, std::nullopt},
      {"kivIOl" + kBody.substr(3), std::nullopt},
      {kBody.substr(1), std::nullopt},
      {kBody + "2", std::nullopt},
      {"kiv" + kBody.substr(1), std::nullopt},
      {"0" + kBody.substr(1), std::nullopt},
      {"O" + kBody.substr(1), std::nullopt},
      {"I" + kBody.substr(1), std::nullopt},
      {"l" + kBody.substr(1), std::nullopt},
      {"kiv0" + kBody.substr(1), std::nullopt},
      {"", std::nullopt},
      {"kiv", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeAddress(c.in), c.want) << "[" << c.in << "]";
}

TEST(DriverCleanWorker, Table) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"rig_01.a-B", "rig_01.a-B"},
      {"  rig 1  ", "rig-1"},
      {"a #b", "a--b"},
      {"   ", "worker-1"},
      {"", "worker-1"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {"абвгд", "-----"},                 // five two-byte letters: five hyphens
      {"w\xF0\x9F\x98\x80z", "w-z"},      // one four-byte character
      {"a\xFF\xFE" "b", "a--b"},          // each invalid byte on its own
      {"a\xC3", "a-"},                    // a cut-off character
      {"\xE0\x80\x80", "---"},            // an overlong form is three invalid bytes
      {std::string(47, 'y') + "жz", std::string(47, 'y') + "-"},
      {"\u3000rig\u00A0", "rig"},          // Unicode white space at the ends
  };
  for (const auto& c : cases) EXPECT_EQ(cleanWorker(c.in), c.want) << "[" << c.in << "]";
}

TEST(DriverThreads, DefaultIsCPUsMinusOneAtLeastOne) {
  EXPECT_EQ(threadsForCPUs(0), 1);
  EXPECT_EQ(threadsForCPUs(1), 1);
  EXPECT_EQ(threadsForCPUs(2), 1);
  EXPECT_EQ(threadsForCPUs(8), 7);
  EXPECT_GE(defaultThreads(), 1);
}

TEST(DriverDefaultWorker, IsTheCleanedHostName) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  std::string w = defaultWorker();
  EXPECT_EQ(w, std::string(host).empty() ? "worker-1" : cleanWorker(host));
}

TEST(DriverConfigPath, BesideTheExecutableFirst) {
  TempDir exeDir, home;
  auto exe = exeDir / "kiv-node";
  std::string def = (home / ".kiv-node").string();
  EXPECT_EQ(configPathFor(exe, def), def + "/kiv-node.json");
  EXPECT_EQ(configPathFor(std::nullopt, def), def + "/kiv-node.json");
  test::writeFile(exeDir / "kiv-node.json", "{}");
  EXPECT_EQ(configPathFor(exe, def), (exeDir / "kiv-node.json").string());
  std::filesystem::remove(exeDir / "kiv-node.json");
  std::filesystem::create_directory(exeDir / "kiv-node.json");  // any kind of entry counts
  EXPECT_EQ(configPathFor(exe, def), (exeDir / "kiv-node.json").string());
}

TEST(DriverConfigPath, DefaultsToTheHomeDirectory) {
  TempDir home;
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", home.str().c_str(), 1);
  std::string p = configPath();
  // Unless a file lies beside this test program, the default directory under HOME.
  if (std::filesystem::exists(executablePath()->parent_path() / "kiv-node.json"))
    EXPECT_EQ(p, (executablePath()->parent_path() / "kiv-node.json").string());
  else
    EXPECT_EQ(p, home.str() + "/.kiv-node/kiv-node.json");
  Options o;
  o.dataDir = "  ";
  EXPECT_EQ(resolveDataDir(o), home.str() + "/.kiv-node");
  o.dataDir = " /x/y ";
  EXPECT_EQ(resolveDataDir(o), "/x/y");
  if (old) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
}

TEST(DriverConfigFile, LoadFollowsTheDecodingRules) {
  TempDir d;
  auto path = (d / "kiv-node.json").string();
  struct Case {
    std::string text;
    std::optional<Config> want;  // nullopt: an error
  };
  std::vector<Case> cases = {
      {R"({"address":"kivA","worker":"w","threads":4,"endpoint":"e","lang":"ru"})", Config{"kivA", "w", 4, "e", "ru"}},
      {R"({"ADDRESS":"kivA","Threads":2,"extra":[1,{"x":null}]})", Config{"kivA", "", 2, "", ""}},
      {R"({"worker":"w","threads":null})", Config{"", "w", 0, "", ""}},
      {R"({})", Config{}},
      {R"({"threads":"4","address":"kivA"})", std::nullopt},  // a wrong type ignores the whole file
      {R"({"threads":4.5})", std::nullopt},
      {R"({"address":5})", std::nullopt},
      {R"({"address":"kivA")", std::nullopt},
      {R"([])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    test::writeFile(path, c.text);
    auto r = loadConfig(path);
    if (!c.want) {
      EXPECT_FALSE(r.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value(), *c.want) << c.text;
  }
  EXPECT_FALSE(loadConfig((d / "missing.json").string()).ok());
  test::writeFile(path, std::string(2 << 20, ' ') + "{}");
  EXPECT_FALSE(loadConfig(path).ok());
}

TEST(DriverConfigFile, SaveWritesIndentedJSONWithoutFinalLineFeed) {
  TempDir d;
  auto dir = d / "a" / "b";
  auto path = (dir / "kiv-node.json").string();
  Config c{"kiv" + kBody, "rig<1>", 4, "https://hub.kivchain.example", "ru"};
  ASSERT_TRUE(saveConfig(path, c).ok());
  EXPECT_EQ(test::readFile(path), "{\n  \"address\": \"kiv" + kBody +
                                      "\",\n  \"worker\": \"rig\\u003c1\\u003e\",\n  \"threads\": 4,\n"
                                      "  \"endpoint\": \"https://hub.kivchain.example\",\n  \"lang\": \"ru\"\n}");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // Saving again replaces the whole content; the result reads back equal.
  Config shorter{"kivB", "w", 1, "", "en"};
  ASSERT_TRUE(saveConfig(path, shorter).ok());
  auto back = loadConfig(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back.value(), shorter);
  // A directory that cannot be made is an error.
  test::writeFile(d / "file", "x");
  EXPECT_FALSE(saveConfig((d / "file" / "kiv-node.json").string(), c).ok());
}

TEST(DriverSettings, ResolutionTable) {
  using K = SettingsOutcome::Kind;
  const std::string addr = "kiv" + kBody;
  struct Case {
    const char* name;
    std::optional<Config> file;
    std::string address, worker;
    int64_t threads;
    bool json;
    K kind;
    Config want;  // for Ready
    std::string error;
  };
  const std::string hub = "https://hub.test";
  std::vector<Case> cases = {
      {"nothing, console: wizard", std::nullopt, "", "", 0, false, K::NeedWizard, {}, ""},
      {"nothing, json: error", std::nullopt, "", "", 0, true, K::Fail, {}, "wallet address is required"},
      {"option only", std::nullopt, " " + kBody, "", 0, true, K::Ready, {addr, "host-w", 3, hub, "en"}, ""},
      {"bad option", Config{addr, "", 0, "", ""}, "nope", "", 0, false, K::Fail, {}, "invalid kiv address"},
      {"file as written", Config{" " + kBody, "my worker", 5, "ignored", "ru"}, "", "", 0, true, K::Ready,
       {" " + kBody, "my worker", 5, hub, "en"}, ""},
      {"file not an address", Config{"anything", "w", 5, "", ""}, "", "", 0, true, K::Fail, {}, "invalid kiv address"},
      {"file mistyped", Config{test::mistyped(addr), "w", 5, "", ""}, "", "", 0, false, K::Fail, {},
       "invalid kiv address"},
      {"mistyped file under a good option", Config{test::mistyped(addr), "w", 5, "", ""}, kBody, "", 0, false,
       K::Ready, {addr, "w", 5, hub, "en"}, ""},
      {"mistyped option", std::nullopt, test::mistyped(addr), "", 0, true, K::Fail, {}, "invalid kiv address"},
      {"file without address", Config{"", "w", 4, "", ""}, "", "", 0, false, K::NeedWizard, {}, ""},
      {"file, zero threads keep the default", Config{addr, "", 0, "", ""}, "", "", -2, false, K::Ready,
       {addr, "host-w", 3, hub, "en"}, ""},
      {"options over the file", Config{addr, "w", 4, "", ""}, "KIV" + kBody, " a b ", 9, false, K::Ready,
       {addr, "a-b", 9, hub, "en"}, ""},
      {"negative threads option ignored", Config{addr, "w", 4, "", ""}, "", "", -1, false, K::Ready,
       {addr, "w", 4, hub, "en"}, ""},
  };
  for (const auto& c : cases) {
    SettingsInputs in;
    in.file = c.file;
    in.addressOption = c.address;
    in.workerOption = c.worker;
    in.threadsOption = c.threads;
    in.json = c.json;
    in.hubURL = hub;
    in.lang = "en";
    in.defaultWorker = "host-w";
    in.defaultThreads = 3;
    auto out = resolveSettings(in);
    EXPECT_EQ(out.kind, c.kind) << c.name;
    if (c.kind == K::Ready) {
      EXPECT_EQ(out.cfg, c.want) << c.name;
    }
    if (c.kind == K::Fail) {
      EXPECT_EQ(out.error, c.error) << c.name;
    }
  }
}

// The wizard reads a pipe and writes another.
struct WizardRun {
  WizardOutcome outcome;
  std::string shown;
};

WizardRun runWizardWith(std::string_view lang, const std::optional<Config>& file, const std::string& input,
                        bool closeInput = true) {
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread feeder([&] {
    [[maybe_unused]] auto r = write(in[1], input.data(), input.size());
    if (closeInput) close(in[1]);
  });
  Context ctx;
  LineReader reader(in[0], ctx);
  WizardRun run;
  run.outcome = runWizard(lang, file, reader, out[1], "https://hub.default", "host-w", 3);
  feeder.join();
  close(out[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) run.shown.append(buf, static_cast<size_t>(n));
  close(out[0]);
  close(in[0]);
  if (!closeInput) close(in[1]);
  return run;
}

TEST(DriverWizard, EnglishRefusesUntilAValidAddress) {
  auto r = runWizardWith("en", std::nullopt, "nope\n\n" + test::mistyped(kBody) + "\n  " + kBody + "  \nignored\n");
  ASSERT_EQ(r.outcome.kind, WizardOutcome::Kind::Done);
  EXPECT_EQ(r.shown,
            "\nkiv node v1.3.0 (PQ P2P: X25519MLKEM768 + ML-DSA-65 + SHA3-256)\n"
            "Wallet address (kiv...): Invalid address. Expected kiv... address.\n"
            "Wallet address (kiv...): Invalid address. Expected kiv... address.\n"
            "Wallet address (kiv...): Invalid address. Expected kiv... address.\n"
            "Wallet address (kiv...): ");
  EXPECT_EQ(r.outcome.cfg, (Config{"kiv" + kBody, "host-w", 3, "https://hub.default", "en"}));
}

TEST(DriverWizard, RussianKeepsTheFileWorkerAndThreads) {
  auto r = runWizardWith("ru", Config{"", "my rig", 4, "x", "en"}, "kiv0\r\nKIV" + kBody);  // last line without LF
  ASSERT_EQ(r.outcome.kind, WizardOutcome::Kind::Done);
  EXPECT_EQ(r.shown,
            "\nkiv node v1.3.0 (PQ P2P: X25519MLKEM768 + ML-DSA-65 + SHA3-256)\n"
            "Адрес кошелька (kiv...): Некорректный адрес. Нужен адрес формата kiv...\n"
            "Адрес кошелька (kiv...): ");
  EXPECT_EQ(r.outcome.cfg, (Config{"kiv" + kBody, "my-rig", 4, "https://hub.default", "ru"}));
}

TEST(DriverWizard, EndOfInputEndsTheWizard) {
  for (std::string input : {"", "bad\n", "\n\n"}) {
    auto r = runWizardWith("en", std::nullopt, input);
    EXPECT_EQ(r.outcome.kind, WizardOutcome::Kind::InputEnded) << input;
  }
}

TEST(DriverWizard, AnOverlongLineIsRefusedAndTheNextOneRead) {
  std::string longLine = std::string(LineReader::kMaxLine, ' ') + kBody;  // valid once trimmed, but overlong
  auto r = runWizardWith("en", std::nullopt, longLine + "\n" + kBody + "\n");
  ASSERT_EQ(r.outcome.kind, WizardOutcome::Kind::Done);
  EXPECT_EQ(r.shown.find("Invalid address."), r.shown.rfind("Invalid address."));
  EXPECT_NE(r.shown.find("Invalid address."), std::string::npos);
}

TEST(DriverWizard, CancellationInterruptsTheWait) {
  int in[2];
  ASSERT_EQ(pipe(in), 0);
  Context ctx = Context().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  LineReader reader(in[0], ctx);
  int devnull = open("/dev/null", O_WRONLY);
  auto start = std::chrono::steady_clock::now();
  auto out = runWizard("en", std::nullopt, reader, devnull, "h", "w", 1);
  EXPECT_EQ(out.kind, WizardOutcome::Kind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  canceller.join();
  close(devnull);
  close(in[0]);
  close(in[1]);
}

}  // namespace
}  // namespace kiv::driver
