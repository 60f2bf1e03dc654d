/*
 * Runs blocking HTTP/1.1 requests over plain TCP or TLS on one background I/O thread. A caller's
 * send() parses the URL, starts a coroutine on that thread and sleeps on a future until the
 * coroutine delivers the response. The coroutine takes an idle connection for the same scheme,
 * host and port, or dials one, writes the request, reads the capped answer, then pools or closes
 * the connection. A deadline or the caller's context ends a request by closing whatever it is
 * waiting on. Request state is touched only on the I/O thread once started, so it has no lock; the
 * idle pool has a mutex.
 */
#include "core/openssl_error.hpp"
#include "net/http_client.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "net/asio_names.hpp"
#include "net/host_port.hpp"

namespace kiv {

using namespace net::names;

namespace {

// 256 << 10 is 262144 bytes; the response parser stops with an error when the answer's header
// grows past it.
constexpr size_t kHeaderLimit = 256 << 10;
constexpr size_t kMaxIdlePerHost = 4;
// Checked only when a connection is taken from the pool. No timer sweeps the pool, so an expired
// connection stays open until its key is asked for, a newer one pushes it out or the client is
// destroyed.
constexpr auto kIdleKeep = std::chrono::seconds(50);

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;  // as written in the URL's authority
  std::string target;      // path and query, at least "/"
};

Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL u;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return Error(strf("unsupported protocol scheme \"\""));
  std::string scheme = toLowerAscii(url.substr(0, sep));
  if (scheme == "http") u.tls = false;
  else if (scheme == "https") u.tls = true;
  else return Error(strf("unsupported protocol scheme \"%s\"", scheme.c_str()));
  std::string_view rest = url.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // User information is dropped here, before hostHeader is taken, so it reaches neither the Host
  // header nor the pool key. The last '@' counts, since the part before it may hold another.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return Error("no Host in request URL");
  u.hostHeader = std::string(authority);
  std::string_view host = authority, port;
  // An IPv6 literal has colons of its own, so the brackets have to be resolved before a port is
  // looked for. After the closing bracket only nothing or ":port" may follow.
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error(strf("invalid host \"%s\"", u.hostHeader.c_str()));
    std::string_view after = host.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error(strf("invalid host \"%s\"", u.hostHeader.c_str()));
      port = after.substr(1);
    }
    host = host.substr(1, close - 1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  for (char c : port)
    if (c < '0' || c > '9') return Error(strf("invalid port \"%.*s\"", int(port.size()), port.data()));
  // Catches an authority that is not empty but names no host, such as ":80".
  if (host.empty()) return Error("no Host in request URL");
  u.host = std::string(host);
  u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
  // A fragment is not sent to the server.
  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return u;
}

// Method name in the form used at the head of transport errors ("Get", "Post").
std::string methodWord(std::string_view m) {
  std::string s = toLowerAscii(m);
  if (!s.empty()) s[0] = char(s[0] - 'a' + 'A');
  return s;
}

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection to one host, plain or TLS, with its read buffer.
struct Conn {
  std::string key;
  // Exactly one of plain and secure is set, chosen by dial() from the scheme; socket() and run()
  // tell them apart by testing secure.
  std::unique_ptr<PlainStream> plain;
  std::unique_ptr<TlsStream> secure;
  beast::flat_buffer buf;
  std::chrono::steady_clock::time_point idleSince;

  tcp::socket& socket() { return secure ? beast::get_lowest_layer(*secure).socket() : plain->socket(); }
  // Closing also makes pending reads, writes and connects on the socket complete with an error,
  // which is how Op::abort() wakes a suspended coroutine. Errors are ignored because the socket
  // may be unconnected or closed already.
  void close() {
    error_code ec;
    socket().shutdown(tcp::socket::shutdown_both, ec);
    socket().close(ec);
  }
};

enum class Abort { None, Timeout, Cancel };

}  // namespace

struct HttpClient::Impl {
  HttpClientOptions opts;
  asio::io_context io{1};
  // Without this guard io.run() would return as soon as no request is pending and the thread would
  // end.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  ssl::context tlsCtx{ssl::context::tls_client};
  // A constructor cannot return an error, so a CA file that fails to load is remembered here.
  // send() reports it for https requests only; plain http still works.
  Status setupErr;
  std::thread thread;

  std::mutex poolMu;
  std::map<std::string, std::vector<std::unique_ptr<Conn>>> idle;

  explicit Impl(HttpClientOptions o) : opts(std::move(o)) {
    SSL_CTX* c = tlsCtx.native_handle();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    // Clearing the queue keeps this failure from showing up as the reason of a later OpenSSL
    // error.
    if (SSL_CTX_set_default_verify_paths(c) != 1) ERR_clear_error();  // no system roots: nothing verifies
    if (!opts.extraCAFile.empty() && SSL_CTX_load_verify_locations(c, opts.extraCAFile.c_str(), nullptr) != 1) {
      setupErr = Error(strf("cannot load CA file %s: %s", opts.extraCAFile.c_str(), lastSSLError().c_str()));
    }
    // Started last, when the TLS context and all other members are ready for use.
    thread = std::thread([this] { io.run(); });
  }
  ~Impl() {
    // io.stop() makes run() return without waiting for outstanding work. The join comes before the
    // pool is emptied, so the I/O thread can no longer be using it.
    guard.reset();
    io.stop();
    thread.join();
    for (auto& [k, v] : idle)
      for (auto& c : v) c->close();
    idle.clear();
  }

  static std::string lastSSLError() { return opensslErrorOr("unknown error"); }

  // Takes the newest connection first, from the back, as it is the least likely to have been
  // closed by the server. Expired ones met on the way are closed and dropped. Null means the
  // caller has to dial.
  std::unique_ptr<Conn> takeIdle(const std::string& key) {
    std::lock_guard lk(poolMu);
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    auto& v = it->second;
    auto now = std::chrono::steady_clock::now();
    while (!v.empty()) {
      auto c = std::move(v.back());
      v.pop_back();
      if (now - c->idleSince < kIdleKeep) return c;
      c->close();
    }
    return nullptr;
  }
  void putIdle(std::unique_ptr<Conn> c) {
    c->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lk(poolMu);
    auto& v = idle[c->key];
    // With A, B, C, D idle and E coming in, A at the front is the oldest and is closed; the list
    // becomes B, C, D, E and the next takeIdle() returns E.
    if (v.size() >= kMaxIdlePerHost) {
      v.front()->close();
      v.erase(v.begin());
    }
    v.push_back(std::move(c));
  }
};

namespace {

// One request in flight. Lives on the I/O thread; abort() is posted there.
struct Op {
  HttpClient::Impl* impl;
  HttpRequest req;
  ParsedURL url;
  Context ctx;
  // Fulfilled by finish(), which wakes the thread blocked in send().
  std::promise<HttpResponse> done;
  bool finished = false;
  Abort aborted = Abort::None;
  std::optional<tcp::resolver> resolver;
  Conn* conn = nullptr;  // the connection in use, closed by abort()
  std::optional<asio::steady_timer> timer;

  Op(HttpClient::Impl* i, HttpRequest r, ParsedURL u, Context c)
      : impl(i), req(std::move(r)), url(std::move(u)), ctx(std::move(c)) {}

  // The first reason wins, and an abort after finish() does nothing. It delivers no response
  // itself: cancelling the lookup or closing the socket makes the pending step return, and the
  // coroutine then sees aborted and reports through fail().
  void abort(Abort why) {
    if (finished || aborted != Abort::None) return;
    aborted = why;
    if (resolver) resolver->cancel();
    if (conn) conn->close();
  }
  void finish(HttpResponse r) {
    // Setting a promise twice throws, so a second result is dropped.
    if (finished) return;
    finished = true;
    // The waiting timer handler holds a reference to this Op; cancelling lets it go now instead of
    // at the deadline.
    if (timer) timer->cancel();
    done.set_value(std::move(r));
  }
  std::string head() const { return methodWord(req.method) + " \"" + req.url + "\": "; }
  // The error of a failed step: the reason of an abort wins over the socket's own error.
  Error fail(std::string_view step, const error_code& ec, ErrorCode code = ErrorCode::Unspecified) const {
    if (aborted == Abort::Cancel) {
      // The context's own error is preferred; the generic cancellation text stands in when the
      // context reports none.
      Status e = ctx.err();
      return Error::wrap(head(), !e.ok() ? e.error() : Error(kContextCanceled));
    }
    if (aborted == Abort::Timeout) {
      auto ms = impl->opts.timeout.count();
      // %g drops trailing zeros: 12000 ms reads "12 s", 1500 ms reads "1.5 s".
      return Error(ErrorCode::TimedOut, head() + strf("request timed out after %g s", double(ms) / 1000.0));
    }
    return Error(code, head() + std::string(step) + ec.message());
  }
};

// Codes that mean the peer has closed the connection, as happens to one left idle too long.
// exchange() uses this to mark a failure as stale.
bool staleConnError(const error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == ssl::error::stream_truncated;
}

std::string verifyFailure(SSL* s) {
  long v = SSL_get_verify_result(s);
  // The result is also OK when the handshake failed for some other reason, so an empty string
  // means "not a certificate problem".
  if (v == X509_V_OK) return "";
  return X509_verify_cert_error_string(v);
}

// Opens a connection (TCP, then TLS for https). While it runs op->conn points at it so
// that an abort closes it; on failure op->conn is cleared before the connection goes away.
asio::awaitable<std::unique_ptr<Conn>> dial(std::shared_ptr<Op> op, Error& err) {
  auto& impl = *op->impl;
  error_code ec;
  // Kept in the Op, not as a local, so that abort() can cancel a lookup under way.
  op->resolver.emplace(impl.io);
  auto eps = co_await op->resolver->async_resolve(op->url.host, op->url.port,
                                                  asio::redirect_error(asio::use_awaitable, ec));
  op->resolver.reset();
  // Both tests are needed, here and after the later steps: an abort can arrive when the step has
  // already succeeded but the coroutine has not resumed, leaving ec clear.
  if (ec || op->aborted != Abort::None) {
    err = op->fail("dial tcp: lookup " + op->url.host + ": ", ec ? ec : asio::error::operation_aborted,
                   ErrorCode::NameUnresolved);
    co_return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->key = (op->url.tls ? "https://" : "http://") + op->url.host + ":" + op->url.port;
  if (op->url.tls) c->secure = std::make_unique<TlsStream>(impl.io, impl.tlsCtx);
  else c->plain = std::make_unique<PlainStream>(impl.io);
  op->conn = c.get();
  // Clears op->conn before c is destroyed on return, so a later abort() cannot reach a dead
  // connection.
  auto failed = [&](Error e) -> std::unique_ptr<Conn> {
    err = std::move(e);
    op->conn = nullptr;
    return nullptr;
  };
  co_await asio::async_connect(c->socket(), eps, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || op->aborted != Abort::None)
    co_return failed(op->fail("dial tcp " + joinHostPort(op->url.host, op->url.port) + ": ",
                              ec ? ec : asio::error::operation_aborted,
                              ec == asio::error::connection_refused ? ErrorCode::ConnectionRefused
                                                                    : ErrorCode::Unspecified));
  error_code nd;
  // Failure is ignored: the option affects only latency.
  c->socket().set_option(tcp::no_delay(true), nd);
  if (c->secure) {
    SSL* s = c->secure->native_handle();
    error_code ipErr;
    // Parsing the host as an address decides how the certificate is matched. It works for IPv6
    // because parseURL() has removed the brackets.
    asio::ip::make_address(op->url.host, ipErr);
    const bool isIP = !ipErr;
    // Host name check always; SNI only for names (never for an IP literal).
    bool setup = isIP ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), op->url.host.c_str()) == 1
                      : SSL_set_tlsext_host_name(s, op->url.host.c_str()) == 1 &&
                            SSL_set1_host(s, op->url.host.c_str()) == 1;
    if (!setup) co_return failed(Error(op->head() + "tls: " + HttpClient::Impl::lastSSLError()));
    co_await c->secure->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || op->aborted != Abort::None) {
      std::string why = verifyFailure(s);
      // A rejected certificate gets its own error code and reason, unless an abort broke the
      // handshake, in which case fail() names the abort.
      if (!why.empty() && op->aborted == Abort::None)
        co_return failed(Error(ErrorCode::TlsCertificate, op->head() + "tls: certificate verify failed: " + why));
      co_return failed(op->fail("tls: ", ec ? ec : asio::error::operation_aborted));
    }
  }
  co_return c;
}

template <class Stream>
asio::awaitable<void> exchange(std::shared_ptr<Op> op, Stream& stream, Conn& c, HttpResponse& out, bool& reusable,
                               bool& stale) {
  error_code ec;
  bhttp::request<bhttp::string_body> rq;
  rq.version(11);
  rq.method_string(op->req.method);
  rq.target(op->url.target);
  rq.set(bhttp::field::host, op->url.hostHeader);
  rq.set(bhttp::field::user_agent, op->req.userAgent.empty() ? std::string(kUserAgent) : op->req.userAgent);
  if (!op->req.contentType.empty()) rq.set(bhttp::field::content_type, op->req.contentType);
  rq.body() = op->req.body;
  // Sets the length header from the body, so it has to follow the body assignment.
  rq.prepare_payload();
  co_await bhttp::async_write(stream, rq, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || op->aborted != Abort::None) {
    // A socket closed by our own abort must not count as stale, or the request might be tried
    // again after its time was up.
    stale = op->aborted == Abort::None && staleConnError(ec);
    out.err = op->fail("write: ", ec ? ec : asio::error::operation_aborted);
    co_return;
  }

  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());  // cut by hand below (none misbehaves in 1.74)
  // Bytes read beyond the header stay in c.buf, so the body reads below must use the same buffer.
  co_await bhttp::async_read_header(stream, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || op->aborted != Abort::None) {
    stale = op->aborted == Abort::None && staleConnError(ec);
    out.err = op->fail("read: ", ec ? ec : asio::error::operation_aborted);
    co_return;
  }
  // Set before the body is read, so a failure further on still leaves the status and the bytes
  // received so far in the response.
  out.status = int(p.get().result_int());
  out.contentType = std::string(p.get()[bhttp::field::content_type]);

  const size_t limit = op->req.bodyLimit;
  char chunk[16384];
  while (!p.is_done()) {
    // The parser moves data and shrinks size as it fills the chunk, so both are set anew on each
    // pass.
    p.get().body().data = chunk;
    p.get().body().size = sizeof chunk;
    co_await bhttp::async_read(stream, c.buf, p, asio::redirect_error(asio::use_awaitable, ec));
    // need_buffer only says that the chunk is full and another pass is due.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || op->aborted != Abort::None) {
      out.err = op->fail("read body: ", ec ? ec : asio::error::operation_aborted);
      co_return;
    }
    size_t got = sizeof chunk - p.get().body().size;
    // Cannot underflow, since the body never grows past limit. With the default 1048576, 64 full
    // chunks leave room 0: an answer ending there is complete, and one more byte sets cut.
    size_t room = limit - out.body.size();
    if (got > room) {
      out.body.append(chunk, room);
      out.cut = true;
      co_return;  // the rest is never read; the connection is not reused
    }
    out.body.append(chunk, got);
  }
  // Reached only after the whole body was read; leftover body bytes would be taken for the start
  // of the next answer.
  reusable = p.get().keep_alive();
}

asio::awaitable<void> run(std::shared_ptr<Op> op) {
  auto& impl = *op->impl;
  op->timer.emplace(impl.io);
  // One deadline spans lookup, connect, handshake and exchange, and is not restarted for a second
  // attempt.
  op->timer->expires_after(impl.opts.timeout);
  op->timer->async_wait([op](const error_code& ec) {
    if (!ec) op->abort(Abort::Timeout);
  });
  // For a context that ended before the coroutine began; the check at the top of the loop then
  // reports it without touching the network.
  if (op->ctx.done()) op->abort(Abort::Cancel);

  std::string key = (op->url.tls ? "https://" : "http://") + op->url.host + ":" + op->url.port;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (op->aborted != Abort::None) {
      HttpResponse r;
      r.err = op->fail("", asio::error::operation_aborted);
      op->finish(std::move(r));
      co_return;
    }
    std::unique_ptr<Conn> c = impl.takeIdle(key);
    bool reused = c != nullptr;
    if (!c) {
      Error err;
      c = co_await dial(op, err);
      if (!c) {
        HttpResponse r;
        r.err = err;
        op->finish(std::move(r));
        co_return;
      }
    }
    op->conn = c.get();
    HttpResponse out;
    bool reusable = false, stale = false;
    if (c->secure) co_await exchange(op, *c->secure, *c, out, reusable, stale);
    else co_await exchange(op, *c->plain, *c, out, reusable, stale);
    // Cleared before the connection is pooled or closed, so that a late abort cannot close one
    // already serving another request.
    op->conn = nullptr;
    if (!out.err.ok() && reused && stale && out.status == 0) {
      c->close();  // the server had closed the idle connection: once more on a fresh one
      continue;
    }
    // Pooled before finish() wakes the caller, so a follow-up request from that caller can already
    // find it.
    if (out.err.ok() && reusable && op->aborted == Abort::None) impl.putIdle(std::move(c));
    else c->close();
    op->finish(std::move(out));
    co_return;
  }
}

}  // namespace

// Runs the same parser as send(), without any network access, so the two agree on which URLs are
// acceptable.
Status checkRequestURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u) return Error(ErrorCode::BadUrl, u.error().message());
  return {};
}

HttpClient::HttpClient(HttpClientOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
HttpClient::~HttpClient() = default;

HttpResponse HttpClient::send(const Context& ctx, const HttpRequest& req) {
  HttpResponse r;
  auto url = parseURL(req.url);
  if (!url) {
    r.err = Error(ErrorCode::BadUrl, methodWord(req.method) + " \"" + req.url + "\": " + url.error().message());
    return r;
  }
  if (url->tls && !impl_->setupErr.ok()) {
    r.err = impl_->setupErr;
    return r;
  }
  // Shared by the coroutine, the timer handler and the cancel callback, which may each outlast the
  // others.
  auto op = std::make_shared<Op>(impl_.get(), req, std::move(*url), ctx);
  auto fut = op->done.get_future();
  asio::co_spawn(impl_->io, run(op), [op](std::exception_ptr e) {
    if (!e) return;
    HttpResponse r;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      // Exceptions leaving run() become an error response; otherwise the caller would wait on the
      // future forever.
      r.err = Error(op->head() + ex.what());
    } catch (...) {
      r.err = Error(op->head() + "unexpected failure");
    }
    // The connection was owned by the coroutine and went with it, so the pointer is cleared.
    op->conn = nullptr;
    op->finish(std::move(r));
  });
  {
    // Only posts the abort, because the context may end on a different thread and Op belongs to
    // the I/O thread. The registration is kept until the response is ready.
    auto cb = ctx.onDone([op, this] { asio::post(impl_->io, [op] { op->abort(Abort::Cancel); }); });
    fut.wait();
  }
  return fut.get();
}

}  // namespace kiv
