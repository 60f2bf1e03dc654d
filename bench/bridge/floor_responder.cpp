// The floor of loopback HTTP: a keep-alive responder that answers every request with a fixed
// body of a given size, on the same number of I/O threads as the bridge API.
// Usage: bridge_bench_floor PORT BODY_BYTES [THREADS]; PORT 0 picks one. Prints "port=P".
#include <boost/asio.hpp>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Conn : std::enable_shared_from_this<Conn> {
  Conn(tcp::socket s, const std::string& r) : sock(std::move(s)), response(r) {}
  tcp::socket sock;
  const std::string& response;
  std::string in, out;
  char buf[16384];
  void read() {
    sock.async_read_some(asio::buffer(buf), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) return;
      self->in.append(self->buf, n);
      size_t pos;
      while ((pos = self->in.find("\r\n\r\n")) != std::string::npos) {  // requests without bodies
        self->in.erase(0, pos + 4);
        self->out += self->response;
      }
      if (self->out.empty()) return self->read();
      asio::async_write(self->sock, asio::buffer(self->out), [self](boost::system::error_code ec, size_t) {
        self->out.clear();
        if (!ec) self->read();
      });
    });
  }
};

int main(int argc, char** argv) {
  if (argc < 3) return std::fprintf(stderr, "usage: %s PORT BODY_BYTES [THREADS]\n", argv[0]), 2;
  std::string body(std::stoul(argv[2]) - 1, 'x');
  body += '\n';
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body;
  int threads = argc > 3 ? std::stoi(argv[3]) : 2;
  asio::io_context ioc(threads);
  tcp::acceptor acc(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(argv[1])));
  std::function<void()> accept = [&] {
    acc.async_accept(asio::make_strand(ioc), [&](boost::system::error_code ec, tcp::socket s) {
      if (!ec) {
        s.set_option(tcp::no_delay(true));
        std::make_shared<Conn>(std::move(s), response)->read();
      }
      std::printf("port=%u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  accept();
    });
  };
  std::printf("port=%u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  accept();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
}
