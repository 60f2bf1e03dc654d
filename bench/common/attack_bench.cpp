#include "common/attack_bench.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <thread>

#include "common/bench_setup.hpp"

namespace kiv::bench {

test::ProcessSpec soloNodeSpec(const std::string& dataDir, const std::vector<std::string>& extraArgs) {
  test::ProcessSpec proc;
  proc.program = std::string(KIV_BIN_DIR) + "/kiv-node";
  proc.args = {"--no-hub", "--seeds=", "--seed-only", "--data-dir", dataDir};
  proc.args.insert(proc.args.end(), extraArgs.begin(), extraArgs.end());
  proc.env["HOME"] = dataDir;
  return proc;
}

int connectLoopback(int port, bool nonBlocking) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

double probeStatus(int port) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(1);
  int fd = connectLoopback(port, true);
  if (fd < 0) return -1;
  auto left = [&] {
    return int(std::max<long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
  };
  pollfd p{fd, POLLOUT, 0};
  const std::string rq = "GET /status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::poll(&p, 1, left()) != 1 || ::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) != ssize_t(rq.size())) {
    ::close(fd);
    return -1;
  }
  std::string got;
  char buf[8192];
  bool whole = false;
  for (;;) {
    p = {fd, POLLIN, 0};
    if (::poll(&p, 1, left()) != 1) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      whole = n == 0 && got.rfind("HTTP/1.1 200", 0) == 0 && got.find("\"ok\":true") != std::string::npos;
      break;
    }
    got.append(buf, size_t(n));
  }
  ::close(fd);
  if (!whole) return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

long procStatusKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string k;
  long v = -1;
  while (in >> k) {
    if (k == key) {
      in >> v;
      return v;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

size_t Samples::ok() const { return size_t(std::count_if(ms.begin(), ms.end(), [](double v) { return v >= 0; })); }

double Samples::median() const {
  std::vector<double> v;
  for (double x : ms)
    if (x >= 0) v.push_back(x);
  return bench::median(std::move(v));
}

double Samples::max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }

Samples sampleEvery(std::chrono::milliseconds every, std::chrono::steady_clock::duration length,
                    const std::function<double()>& probe, const std::atomic<bool>* stop) {
  using Clock = std::chrono::steady_clock;
  Samples r;
  const auto end = Clock::now() + length;
  while (Clock::now() < end && !(stop && stop->load())) {
    const auto next = Clock::now() + every;
    r.ms.push_back(probe());
    std::this_thread::sleep_until(next);
  }
  return r;
}

ResidentGrowth::ResidentGrowth(pid_t pid) : pid_(pid), before_(procStatusKiB(pid, "VmRSS:")), peak_(before_) {}

void ResidentGrowth::sample() { peak_ = std::max(peak_, procStatusKiB(pid_, "VmRSS:")); }

bool ResidentGrowth::finish(test::Process& node) {
  peak_ = std::max(peak_, procStatusKiB(pid_, "VmHWM:"));
  const bool alive = node.running();
  node.signal(SIGTERM);
  node.wait(std::chrono::seconds(10));
  return alive;
}

void ResidentGrowth::print(double limitMiB) const {
  std::printf("memory: rss_before=%.1f MiB peak=%.1f MiB growth=%.1f MiB (goal <= %.0f)\n", beforeMiB(), peakMiB(),
              growthMiB(), limitMiB);
}

}  // namespace kiv::bench
