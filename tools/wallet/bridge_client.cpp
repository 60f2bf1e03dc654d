#include "bridge_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>

#include "core/text.hpp"

namespace kiv::wallet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct Url {
  std::string host, port, prefix;
};

Result<Url> parseUrl(const std::string& raw) {
  std::string_view s = trimSpace(raw);
  if (!startsWithFold(s, "http://")) return Error("bridge URL must start with http:// (got \"" + raw + "\")");
  s.remove_prefix(7);
  size_t slash = s.find('/');
  std::string_view authority = s.substr(0, slash);
  Url u;
  u.prefix = slash == std::string_view::npos ? "" : std::string(s.substr(slash));
  while (!u.prefix.empty() && u.prefix.back() == '/') u.prefix.pop_back();
  if (authority.empty()) return Error("bridge URL has no host: " + raw);
  if (auto hp = splitHostPort(authority)) {
    u.host = hp->host;
    u.port = hp->port;
  } else {
    u.host = std::string(authority);
    if (u.host.size() > 2 && u.host.front() == '[' && u.host.back() == ']') u.host = u.host.substr(1, u.host.size() - 2);
    u.port = "80";
  }
  if (u.host.empty()) u.host = "127.0.0.1";
  return u;
}

}  // namespace

Result<HttpAnswer> httpRequest(const std::string& method, const std::string& baseURL, const std::string& path,
                               const std::string& body, int timeoutMs) {
  auto url = parseUrl(baseURL);
  if (!url) return url.error();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);

  asio::io_context ioc;
  tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), url->prefix + path, 11};
  req.set(bhttp::field::host, joinHostPort(url->host, url->port));
  req.set(bhttp::field::user_agent, "kiv-wallet/1.3.0");
  if (!body.empty() || method == "POST") {
    req.set(bhttp::field::content_type, "application/json");
    req.body() = body;
  }
  req.keep_alive(false);
  req.prepare_payload();
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(8u << 20);

  std::optional<error_code> failure;
  std::string stage = "connect";
  auto fail = [&](const char* where, error_code ec) {
    stage = where;
    failure = ec;
  };
  resolver.async_resolve(url->host, url->port, [&](error_code ec, tcp::resolver::results_type res) {
    if (ec) return fail("resolve", ec);
    stream.expires_at(deadline);
    stream.async_connect(res, [&](error_code ec, const tcp::endpoint&) {
      if (ec) return fail("connect", ec);
      bhttp::async_write(stream, req, [&](error_code ec, size_t) {
        if (ec) return fail("write", ec);
        bhttp::async_read(stream, buf, parser, [&](error_code ec, size_t) {
          if (ec) return fail("read", ec);
          stage.clear();
        });
      });
    });
  });
  // The resolver has no deadline of its own: bound the whole run.
  ioc.run_until(deadline + std::chrono::milliseconds(100));
  if (!ioc.stopped() && !failure && !stage.empty()) failure = asio::error::timed_out;
  if (failure)
    return Error("bridge " + std::string(trimSpace(baseURL)) + ": " + stage + ": " + failure->message());
  HttpAnswer a;
  auto& res = parser.get();
  a.status = static_cast<int>(res.result_int());
  a.contentType = std::string(res[bhttp::field::content_type]);
  a.body = std::move(res.body());
  return a;
}

}  // namespace kiv::wallet
