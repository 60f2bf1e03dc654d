/*
 * Puts the hub behind the network module's HTTP server. serveHub turns the options into server
 * limits, optional TLS and a single catch-all route, whose handler passes each request to
 * Hub::handle and copies the Reply into a Response. The server then writes the head through
 * hubAnswerHead.
 */
#include "hub_http.hpp"

#include <boost/asio/ssl/context.hpp>

#include "net/host_port.hpp"

namespace kiv::hub {

namespace ssl = boost::asio::ssl;

namespace {

constexpr size_t kBodyLimit = 1 << 20;
constexpr size_t kHeaderLimit = 64 << 10;
constexpr auto kIoTimeout = std::chrono::seconds(30);
constexpr size_t kMaxConnections = 256;
// The longest an answer is held back (the test route's "slow" mode asks for 60 s unless
// told otherwise).
constexpr auto kMaxDelay = std::chrono::minutes(10);

Result<std::shared_ptr<ssl::context>> loadTLS(const ServeOptions& opts) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->use_certificate_chain_file(opts.tlsCert, ec);
  // The key is read only if the certificate loaded, so ec still holds the first failure.
  if (!ec) tls->use_private_key_file(opts.tlsKey, ssl::context::pem, ec);
  if (ec) return Error("cannot load TLS certificate or key: " + ec.message());
  return tls;
}

http::Response answer(Hub& hub, const http::Request& rq) {
  // A body over the limit is answered here and never reaches the hub, so it is not counted as a
  // submit.
  Reply r = rq.bodyOverLimit ? Reply{413, "{\"ok\":false,\"error\":\"request body too large\"}"}
                             : hub.handle(rq.method, rq.target, rq.body);
  http::Response res;
  res.status = r.status;
  res.contentType = std::move(r.contentType);
  res.body = std::move(r.body);
  res.delay = r.delay;
  return res;
}

}  // namespace

std::string hubAnswerHead(const http::AnswerHead& a) {
  std::string h;
  h.reserve(160);
  h += "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += http::reasonPhrase(a.status);
  h += "\r\nServer: kiv-hub\r\nContent-Type: ";
  h += a.contentType;
  // The Content-Type line is still open at this point: each field brings its own line break in
  // front, and the blank line at the end closes the last one.
  http::appendFields(h, a);
  if (a.close) h += "\r\nConnection: close";
  h += "\r\nContent-Length: ";
  h += std::to_string(a.length);
  h += "\r\n\r\n";
  return h;
}

Result<std::unique_ptr<http::Server>> serveHub(Hub& hub, const ServeOptions& opts) {
  auto hp = splitHostPort(opts.listen);
  if (!hp) return Error("bad --listen " + opts.listen);
  http::Options o;
  // One of the two alone also leads here and fails in loadTLS, so a half-configured server does
  // not fall back to plain HTTP.
  if (!opts.tlsCert.empty() || !opts.tlsKey.empty()) {
    auto tls = loadTLS(opts);
    if (!tls) return tls.error();
    o.tls = std::move(tls).value();
  }
  o.readHeaderTimeout = kIoTimeout;
  o.bodyTimeout = kIoTimeout;
  o.writeTimeout = kIoTimeout;
  o.headerLimit = kHeaderLimit;
  o.maxConnections = kMaxConnections;
  o.maxReplyDelay = kMaxDelay;
  o.ioThreads = 1;
  // Hub::handle runs under one mutex, so more workers would only wait for each other.
  o.workerThreads = 1;
  o.answerHead = hubAnswerHead;

  // The hub answers every path itself (its own 404 and 405), with the body of any method.
  http::Route all;
  all.bodyMethod = "";
  all.bodyLimit = kBodyLimit;
  all.handler = [&hub](const http::Request& rq) { return answer(hub, rq); };
  std::map<std::string, http::Route> routes;
  routes.emplace("*", std::move(all));

  const std::string addr = hp->host.empty() ? joinHostPort("0.0.0.0", hp->port) : opts.listen;
  return http::Server::listen(addr, std::move(routes), o);
}

}  // namespace kiv::hub
