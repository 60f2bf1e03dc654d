#include "support/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kiv::test {

namespace {

// A socket bound to 127.0.0.1:port (0: any), with SO_REUSEADDR when reuse is set; the port
// it got, or 0 (and no socket) on failure. *fdOut keeps the socket open.
int bindLoopback(int port, bool reuse, int* fdOut) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int on = 1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return 0;
  }
  *fdOut = fd;
  return ntohs(a.sin_port);
}

}  // namespace

// The descriptors are left open on purpose: they are the reservations (closed by the exit).
int freeLoopbackPort() {
  int fd = -1;
  return bindLoopback(0, true, &fd);
}

bool reserveLoopbackPort(int port) {
  int probe = -1;
  // Without SO_REUSEADDR the bind fails while any socket holds the port.
  if (bindLoopback(port, false, &probe) == 0) return false;
  ::close(probe);
  int fd = -1;
  return bindLoopback(port, true, &fd) == port;
}

}  // namespace kiv::test
