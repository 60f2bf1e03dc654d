// kiv-hub: a stand-in for the hub that a node mines with, for tests and the local network.
// It keeps its own chain from the built-in genesis block, hands out jobs at a fixed
// difficulty, checks solutions with the ledger rules and serves its chain in pages; with
// --follow it also takes the blocks a node of the network holds, as a hub that is a member
// of the network does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <string>
#include <string_view>

#include "follow.hpp"
#include "hub.hpp"
#include "hub_http.hpp"
#include "net/host_port.hpp"

namespace {

void usage() {
  std::fputs(
      "usage: kiv-hub [options]\n"
      "  --listen HOST:PORT      address to serve on (default 127.0.0.1:8080; port 0 picks one)\n"
      "  --difficulty-bits N     difficulty of the jobs handed out (default 16)\n"
      "  --data-file PATH        keep the chain in this file (one JSON block per line)\n"
      "  --tls-cert PATH         PEM certificate chain: serve HTTPS (needs --tls-key)\n"
      "  --tls-key PATH          PEM private key of the certificate\n"
      "  --follow URL            follow the chain of the node whose bridge API is at URL (its /blocks)\n"
      "  --follow-interval-ms N  how often the node is asked for new blocks (default 250)\n"
      "  --test-routes           enable POST /test/mode and GET /test/stats\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  kiv::hub::HubOptions hubOpts;
  kiv::hub::ServeOptions srvOpts;
  kiv::hub::FollowOptions followOpts;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string value;
    bool hasValue = false;
    if (size_t eq = a.find('='); a.substr(0, 2) == "--" && eq != std::string_view::npos) {
      value = std::string(a.substr(eq + 1));
      a = a.substr(0, eq);
      hasValue = true;
    }
    auto next = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= argc) return false;
      value = argv[++i];
      return true;
    };
    if (a == "--test-routes") {
      hubOpts.testRoutes = true;
      continue;
    }
    if (a == "-h" || a == "--help") {
      usage();
      return 0;
    }
    if (!next()) {
      std::fprintf(stderr, "kiv-hub: %s needs a value\n", std::string(a).c_str());
      return 2;
    }
    if (a == "--listen") {
      srvOpts.listen = value;
    } else if (a == "--difficulty-bits") {
      char* end = nullptr;
      hubOpts.difficultyBits = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end) {
        std::fprintf(stderr, "kiv-hub: bad --difficulty-bits %s\n", value.c_str());
        return 2;
      }
    } else if (a == "--follow") {
      followOpts.nodeURL = value;
    } else if (a == "--follow-interval-ms") {
      char* end = nullptr;
      long ms = std::strtol(value.c_str(), &end, 10);
      if (end == value.c_str() || *end || ms < 10 || ms > 60000) {
        std::fprintf(stderr, "kiv-hub: bad --follow-interval-ms %s (10 to 60000)\n", value.c_str());
        return 2;
      }
      followOpts.interval = std::chrono::milliseconds(ms);
    } else if (a == "--data-file") {
      hubOpts.dataFile = value;
    } else if (a == "--tls-cert") {
      srvOpts.tlsCert = value;
    } else if (a == "--tls-key") {
      srvOpts.tlsKey = value;
    } else {
      std::fprintf(stderr, "kiv-hub: unknown option %s\n", std::string(a).c_str());
      usage();
      return 2;
    }
  }
  if (srvOpts.tlsCert.empty() != srvOpts.tlsKey.empty()) {
    std::fputs("kiv-hub: --tls-cert and --tls-key go together\n", stderr);
    return 2;
  }
  auto hub = kiv::hub::Hub::open(hubOpts);
  if (!hub) {
    std::fprintf(stderr, "kiv-hub: %s\n", hub.error().message().c_str());
    return 1;
  }
  // SIGINT and SIGTERM are taken by sigwait below, so every thread of the server blocks them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  if (!kiv::splitHostPort(srvOpts.listen)) {
    std::fprintf(stderr, "kiv-hub: bad --listen %s\n", srvOpts.listen.c_str());
    return 2;
  }
  // Back from an outage, the hub first takes what the network found meanwhile, so that its
  // first jobs already build on the network's head (a node that does not answer soon is
  // left to the follower).
  std::unique_ptr<kiv::hub::Follower> follower;
  if (!followOpts.nodeURL.empty()) {
    kiv::HttpClient client;
    auto ctx = kiv::Context().withTimeout(std::chrono::seconds(10));
    auto took = kiv::hub::followOnce(ctx, **hub, client, followOpts.nodeURL);
    ctx.cancel();
    if (!took) std::fprintf(stderr, "kiv-hub: following %s: %s\n", followOpts.nodeURL.c_str(), took.error().message().c_str());
  }
  auto server = kiv::hub::serveHub(**hub, srvOpts);
  if (!server) {
    std::fprintf(stderr, "kiv-hub: %s\n", server.error().message().c_str());
    return 1;
  }
  std::printf("kiv-hub listening on %s://%s height=%lld\n", srvOpts.tlsCert.empty() ? "http" : "https",
              (*server)->localAddr().c_str(), (long long)(*hub)->height());
  std::fflush(stdout);
  if (!followOpts.nodeURL.empty()) follower = std::make_unique<kiv::hub::Follower>(**hub, followOpts);
  int sig = 0;
  sigwait(&stop, &sig);
  follower.reset();
  (*server)->shutdown();  // held answers are dropped, requests in progress get a short grace
  (*server)->wait();
  return 0;
}
