// How the node starts its bridge API when the address is of no use or open to other hosts:
// a failed listen is told (standard error, or the error event in JSON mode) and the node
// runs on without the API; an API on every interface is warned about.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "node_env.hpp"

namespace kiv::e2e {
namespace {

// A socket that listens on a loopback port of its own, without SO_REUSEADDR, so that no
// other socket can bind the port while it lives.
class TakenPort {
 public:
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(E2EBridgeStart, AnAddressThatCannotBeBoundIsToldAndTheNodeRunsOn) {
  TakenPort taken;
  struct Case {
    std::string addr;
    std::string reason;
  } cases[] = {
      {"127.0.0.1:" + std::to_string(taken.port()), "Address already in use"},
      {"no-port-here", "missing port in address"},
      {"23464", "missing host in address"},  // a port alone
  };
  for (const auto& c : cases) {
    for (bool json : {false, true}) {
      SCOPED_TRACE(c.addr + (json ? " json" : " console"));
      NodeEnv env;
      auto args = offline({"--seed-only", "--data-dir", env.dataDir(), "--bridge-api", c.addr});
      if (json) args.push_back("--json");
      auto p = env.start(args);
      const std::string message = "bridge API not started: listen tcp " + c.addr + ": " + c.reason;
      if (json) {
        auto line = p->readLine(Stream::Out, 10s);
        ASSERT_TRUE(line.has_value()) << p->text(Stream::Err);
        EXPECT_EQ(*line, R"({"message":")" + message + R"(","type":"error"})");
      } else {
        auto line = p->readLine(Stream::Err, 10s);
        ASSERT_TRUE(line.has_value()) << p->text(Stream::Out);
        EXPECT_EQ(*line, message);
        // The seed banner follows: the node goes on with its run.
        auto banner = p->readLine(Stream::Out, 10s);
        ASSERT_TRUE(banner.has_value());
        EXPECT_NE(banner->find("seed started"), std::string::npos) << *banner;
      }
      EXPECT_TRUE(p->running());
      p->signal(SIGTERM);
      EXPECT_EQ(p->wait(10s), 0);
      if (json) {
        p->waitForEnd(Stream::Err, 2s);
        EXPECT_EQ(p->text(Stream::Err), "");
      }
    }
  }
}

TEST(E2EBridgeStart, AnAPIOnEveryInterfaceIsWarnedAbout) {
  // Every interface of a network namespace of the test's own (nothing outside can reach it).
  ProcessSpec probe;
  probe.program = "/usr/bin/unshare";
  probe.args = {"-n", "--", "/bin/true"};
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0 ||
      test::runProcess(probe, {}, 10s).status != std::optional<int>(0))
    GTEST_SKIP() << "needs root and unshare for a private network namespace";
  for (bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "console");
    NodeEnv env;
    auto args = offline({"--seed-only", "--data-dir", env.dataDir(), "--bridge-api", ":0"});
    if (json) args.push_back("--json");
    ProcessSpec proc = env.procSpec(args);
    proc.args.insert(proc.args.begin(), {"-n", "--", proc.program});
    proc.program = "/usr/bin/unshare";
    Process p(proc);
    auto line = p.readLine(Stream::Err, 10s);
    ASSERT_TRUE(line.has_value()) << p.text(Stream::Out);
    EXPECT_TRUE(std::regex_match(*line, std::regex(R"(warning: the bridge API listens on \S+:[1-9][0-9]*, which is )"
                                                   R"(not a loopback address: any host that reaches it can post )"
                                                   R"(transfers and blocks)")))
        << *line;
    EXPECT_TRUE(p.running());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
  }
}

}  // namespace
}  // namespace kiv::e2e
