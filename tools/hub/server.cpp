#include "server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <cstdio>

#include "core/text.hpp"
#include "net/host_port.hpp"
#include "net/listener.hpp"

namespace kiv::hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr size_t kMaxConnections = 256;
constexpr size_t kBodyLimit = 1 << 20;

std::atomic<size_t> openConnections{0};

template <class Stream>
asio::awaitable<void> serveRequests(Hub& hub, Stream& stream) {
  beast::flat_buffer buf;
  for (;;) {
    error_code ec;
    http::request_parser<http::string_body> p;
    p.header_limit(64 << 10);
    p.body_limit(kBodyLimit);
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    co_await http::async_read(stream, buf, p, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    auto& rq = p.get();
    Reply r = hub.handle(std::string(rq.method_string()), std::string(rq.target()), rq.body());
    if (r.delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor);
      t.expires_after(r.delay);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    http::response<http::string_body> res{http::status(r.status), 11};
    res.set(http::field::server, "kiv-hub");
    res.set(http::field::content_type, r.contentType);
    res.keep_alive(rq.keep_alive());
    res.body() = std::move(r.body);
    res.prepare_payload();
    beast::get_lowest_layer(stream).expires_after(kIoTimeout);
    co_await http::async_write(stream, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> serveConnection(Hub& hub, tcp::socket sock, ssl::context* tls) {
  struct Count {
    Count() { ++openConnections; }
    ~Count() { --openConnections; }
  } count;
  error_code ec;
  if (!tls) {
    beast::tcp_stream stream(std::move(sock));
    co_await serveRequests(hub, stream);
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    co_return;
  }
  beast::ssl_stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(sock)), *tls);
  beast::get_lowest_layer(stream).expires_after(kIoTimeout);
  co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  co_await serveRequests(hub, stream);
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
}

asio::awaitable<void> acceptLoop(Hub& hub, tcp::acceptor& acc, ssl::context* tls) {
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    if (openConnections.load() >= kMaxConnections) continue;  // the socket closes here
    asio::co_spawn(acc.get_executor(), serveConnection(hub, std::move(sock), tls), asio::detached);
  }
}

}  // namespace

int runServer(Hub& hub, const ServerOptions& opts) {
  auto hp = splitHostPort(opts.listen);
  if (!hp) {
    std::fprintf(stderr, "kiv-hub: bad --listen %s\n", opts.listen.c_str());
    return 2;
  }
  asio::io_context io{1};
  std::unique_ptr<ssl::context> tls;
  if (!opts.tlsCert.empty() || !opts.tlsKey.empty()) {
    tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    error_code ec;
    tls->use_certificate_chain_file(opts.tlsCert, ec);
    if (!ec) tls->use_private_key_file(opts.tlsKey, ssl::context::pem, ec);
    if (ec) {
      std::fprintf(stderr, "kiv-hub: cannot load TLS certificate or key: %s\n", ec.message().c_str());
      return 1;
    }
  }
  error_code ec;
  tcp::resolver res(io);
  auto eps = res.resolve(hp->host.empty() ? "0.0.0.0" : hp->host, hp->port, ec);
  if (ec || eps.empty()) {
    std::fprintf(stderr, "kiv-hub: cannot resolve %s: %s\n", opts.listen.c_str(), ec.message().c_str());
    return 1;
  }
  tcp::acceptor acc(io);
  if (auto st = net::listenOnFirst(acc, {eps.begin()->endpoint()}, false); !st.ok()) {
    std::fprintf(stderr, "kiv-hub: listen %s: %s\n", opts.listen.c_str(), st.error().message().c_str());
    return 1;
  }
  auto local = acc.local_endpoint();
  std::printf("kiv-hub listening on %s://%s height=%lld\n", tls ? "https" : "http",
              joinHostPort(local.address().to_string(), std::to_string(local.port())).c_str(),
              (long long)hub.height());
  std::fflush(stdout);

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const error_code&, int) { io.stop(); });
  asio::co_spawn(io, acceptLoop(hub, acc, tls.get()), asio::detached);
  io.run();
  return 0;
}

}  // namespace kiv::hub
