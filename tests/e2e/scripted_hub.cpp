#include "scripted_hub.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace kiv::e2e {

ScriptedHub::ScriptedHub(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error(std::string("scripted hub: ") + std::strerror(errno));
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedHub::~ScriptedHub() {
  stopping_ = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(stopFd_, &one, sizeof one);
  acceptor_.join();
  for (auto& t : conns_) t.join();
  ::close(listenFd_);
  ::close(stopFd_);
}

void ScriptedHub::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lk(mu_);
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {
// Waits for data on fd or the stop signal; false on stop.
bool waitReadable(int fd, int stopFd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0) {
  }
  return !fds[1].revents;
}
}  // namespace

void ScriptedHub::serve(int fd) {
  std::string buf;
  for (;;) {
    size_t headerEnd;
    while ((headerEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!waitReadable(fd, stopFd_)) return (void)::close(fd);
      char chunk[8192];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)::close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    HubRequest req;
    req.at = std::chrono::steady_clock::now();
    std::string head = buf.substr(0, headerEnd);
    size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t contentLength = 0;
    for (size_t p = head.find("\r\n"); p != std::string::npos; p = head.find("\r\n", p + 2)) {
      std::string line = head.substr(p + 2, head.find("\r\n", p + 2) - p - 2);
      if (strncasecmp(line.c_str(), "content-length:", 15) == 0) contentLength = std::stoul(line.substr(15));
    }
    buf.erase(0, headerEnd + 4);
    while (buf.size() < contentLength) {
      if (!waitReadable(fd, stopFd_)) return (void)::close(fd);
      char chunk[8192];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return (void)::close(fd);
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, contentLength);
    buf.erase(0, contentLength);
    HubAnswer ans = handler_(req);
    {
      std::lock_guard lk(mu_);
      log_.push_back(req);
    }
    if (ans.hang) {
      waitReadable(stopFd_, stopFd_);  // until the hub goes away
      return (void)::close(fd);
    }
    std::string out = "HTTP/1.1 " + std::to_string(ans.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(ans.body.size()) + "\r\n\r\n" + ans.body;
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) return (void)::close(fd);
  }
}

std::vector<HubRequest> ScriptedHub::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t ScriptedHub::count() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

bool ScriptedHub::waitForCount(size_t n, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (count() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count() >= n;
}

HubAnswer emptyChainPage() {
  return {200, R"({"ok":true,"totalBlocks":0,"headHeight":0,"headHash":"","blocks":[]})", false};
}

}  // namespace kiv::e2e
