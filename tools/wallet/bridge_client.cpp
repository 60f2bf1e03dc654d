#include "bridge_client.hpp"

#include <chrono>

#include "core/context.hpp"
#include "core/text.hpp"
#include "net/host_port.hpp"
#include "net/http_client.hpp"

namespace kiv::wallet {

namespace {

constexpr size_t kAnswerLimit = 8u << 20;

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
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(timeoutMs);
  HttpClient client(opts);
  HttpRequest req;
  req.method = method;
  req.url = "http://" + joinHostPort(url->host, url->port) + url->prefix + path;
  req.userAgent = "kiv-wallet/1.3.0";
  if (!body.empty() || method == "POST") {
    req.contentType = "application/json";
    req.body = body;
  }
  req.bodyLimit = kAnswerLimit;
  HttpResponse res = client.send(Context(), req);
  const std::string where = "bridge " + std::string(trimSpace(baseURL)) + ": ";
  if (!res.err.ok()) return Error(where + res.err.error().message());
  if (res.cut) return Error(where + "answer longer than 8 MiB");
  HttpAnswer a;
  a.status = res.status;
  a.contentType = std::move(res.contentType);
  a.body = std::move(res.body);
  return a;
}

}  // namespace kiv::wallet
