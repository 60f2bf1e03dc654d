/*
 * Serves scripted HTTP on loopback with one accepting thread and one thread per connection. A
 * connection thread reads a request, logs it, asks the current handler for a reply and writes it,
 * looping while the connection is kept. One lock guards the handler, log, descriptors and thread
 * list; stopping shuts the sockets down so that blocked calls return, then joins the threads.
 */
#include "support/http_script.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace kiv::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

HttpScript::HttpScript(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

HttpScript::~HttpScript() { stop(); }

void HttpScript::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Shutdown wakes a thread blocked in a read but leaves the descriptor for serve() to close.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  // The acceptor goes first: once it has ended, nothing can add to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lk(mu_);
    // Joined outside the lock, because serve() takes mu_ on its way out.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string HttpScript::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpScript::setHandler(Handler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
}

// Returns a copy, so that the handler runs without the lock and setHandler() may replace it
// meanwhile.
HttpScript::Handler HttpScript::handler() {
  std::lock_guard lk(mu_);
  return handler_;
}

std::vector<ScriptedRequest> HttpScript::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

size_t HttpScript::requestCount() const {
  std::lock_guard lk(mu_);
  return log_.size();
}

void HttpScript::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lk(mu_);
    if (stopped_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    ++connections_;
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpScript::serve(int fd) {
  asio::io_context io;
  asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  // The socket owns a duplicate; fd itself stays open, so stop() can still shut the connection
  // down through it.
  sock.assign(asio::ip::tcp::v4(), ::dup(fd), ec);
  beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.body_limit(64 << 20);
    http::read(sock, buf, p, ec);
    if (ec) break;
    auto& m = p.get();
    ScriptedRequest rq;
    rq.method = std::string(m.method_string());
    rq.target = std::string(m.target());
    for (auto& f : m) {
      std::string name(f.name_string());
      for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      rq.headers[name] = std::string(f.value());
    }
    rq.body = m.body();
    {
      std::lock_guard lk(mu_);
      // Logged before the handler runs, so a request left hanging is counted too.
      log_.push_back(rq);
    }
    ScriptedReply r = handler()(rq);
    if (r.hang) {
      std::unique_lock lk(mu_);
      stopCv_.wait(lk, [&] { return stopped_; });
      break;
    }
    http::response<http::string_body> res{http::status(r.status), 11};
    res.set(http::field::content_type, r.contentType);
    res.keep_alive(!r.close && m.keep_alive());
    res.body() = std::move(r.body);
    res.prepare_payload();
    http::write(sock, res, ec);
    // With drop the reply may still announce keep-alive, yet the connection ends here.
    if (ec || !res.keep_alive() || r.drop) break;
  }
  sock.close(ec);
  std::lock_guard lk(mu_);
  // Taken off the list and closed under one lock, so stop() cannot shut down a number already
  // reused.
  for (auto it = fds_.begin(); it != fds_.end(); ++it)
    if (*it == fd) {
      fds_.erase(it);
      break;
    }
  ::close(fd);
}

}  // namespace kiv::test
