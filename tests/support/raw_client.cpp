/*
 * Speaks HTTP/1.1 over a plain socket and keeps received bytes in buf_ until a response is
 * complete. fill is the one place that receives; read calls it until head and body are there, then
 * removes just that response, so pipelined answers wait in buf_ for the next read. waitEnd uses
 * the same fill to tell how a connection ended.
 */
#include "support/ports.hpp"
#include "support/raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kiv::test {

RawConn::RawConn(unsigned short port, const std::string& host) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The close may change errno, so it is saved first.
    int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw std::runtime_error(std::string("connect: ") + std::strerror(e));
  }
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

void RawConn::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

int RawConn::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left is cut to whole milliseconds, so less than one counts as a time-out, even if
    // bytes are already waiting in the socket.
    if (left.count() <= 0) return -2;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return -2;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -1;
    }
    if (n == 0) return 0;
    buf_.append(tmp, static_cast<size_t>(n));
    return 1;
  }
}

std::optional<RawResponse> RawConn::read(std::chrono::milliseconds timeout, bool noBody) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  for (;;) {
    // Interim 1xx answers have no body; skip them.
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The status code starts at offset 9 of the status line. A 100 is dropped and the search
      // starts again on what follows, while 101 is kept because it is the final answer to an
      // upgrade.
      if (buf_.rfind("HTTP/1.1 1", 0) == 0 && buf_.compare(9, 3, "101") != 0) {
        buf_.erase(0, end + 4);
        continue;
      }
      break;
    }
    if (fill(deadline) != 1) return std::nullopt;
  }
  RawResponse r;
  std::string head = buf_.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters long, the least that holds a code at offset 9.
  if (status.size() < 12) return std::nullopt;
  r.status = std::stoi(status.substr(9, 3));
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header replaces the earlier value.
      r.headers[name] = value;
    }
    pos = e + 2;
  }
  size_t len = r.has("content-length") && !noBody ? std::stoul(r.header("content-length")) : 0;
  // With the head ending at 60 and a length of 10, need is 74 and the body starts at 64. On a
  // time-out before that many bytes arrive nothing is erased, so a later read starts with the same
  // response.
  size_t need = end + 4 + len;
  while (buf_.size() < need)
    if (fill(deadline) != 1) return std::nullopt;
  r.body = buf_.substr(end + 4, len);
  buf_.erase(0, need);
  return r;
}

// Looks for new bytes from the socket, not for those already in buf_; bytes that arrive are kept
// for the next read.
RawConn::End RawConn::waitEnd(std::chrono::milliseconds timeout) {
  size_t before = buf_.size();
  int r = fill(std::chrono::steady_clock::now() + timeout);
  if (r == 1) return buf_.size() > before ? End::Data : End::Timeout;
  if (r == 0) return End::Eof;
  if (r == -1) return End::Reset;
  return End::Timeout;
}

std::string requestText(const std::string& method, const std::string& target, const std::string& body,
                        const std::string& extraHeaders) {
  // extraHeaders goes in as it is, so its lines must each end in CRLF. A POST without a body still
  // gets a Content-Length of 0.
  std::string s = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders;
  if (!body.empty() || method == "POST") s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

std::optional<RawResponse> rawRequest(unsigned short port, const std::string& method, const std::string& target,
                                      const std::string& body, const std::string& extraHeaders) {
  // A refused connection throws here, while a failed send or a lacking answer gives nullopt.
  RawConn c(port);
  if (!c.send(requestText(method, target, body, extraHeaders))) return std::nullopt;
  return c.read();
}

unsigned short freePort() { return static_cast<unsigned short>(freeLoopbackPort()); }

}  // namespace kiv::test
