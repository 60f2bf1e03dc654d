/*
 * Serves HTTP/1.x on Boost.Asio coroutines. Server::listen binds an acceptor and starts the I/O
 * threads; acceptLoop then gives each connection a strand of its own and a session coroutine,
 * which reads a request, finds its route by exact path, runs the handler and writes the answer,
 * over and over while the connection is kept alive. Handlers marked blocking can be moved to a
 * worker pool. The set of live connections is shared between threads under a mutex and drives
 * shutdown: idle connections are closed at once, busy ones get a grace period, and the threads can
 * be joined once the last one is gone.
 */
#include "p2p/http_server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/text.hpp"

namespace kiv::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

using Stream = beast::tcp_stream;

// The socket comes with its own strand as executor, and everything that touches the stream or the
// active flag after the session starts must run there, shutdown included.
struct Conn {
  explicit Conn(tcp::socket s, asio::io_context& ioc) : stream(std::move(s)), work(asio::make_work_guard(ioc)) {}
  Stream stream;
  // Keeps the I/O threads running while the connection lives, also while its request
  // waits on the worker pool.
  asio::executor_work_guard<asio::io_context::executor_type> work;
  bool active = false;  // between a complete request head and the end of its answer (strand only)
};

// An empty result makes the session leave the reason unset, and Beast then supplies its own phrase
// for the status.
std::string_view reasonText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Request Entity Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// Path of a request target: origin form "/p?q", or absolute form "http://host/p?q".
void splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view t = target;
  if (startsWithFold(t, "http://") || startsWithFold(t, "https://")) {
    size_t scheme = t.find("//") + 2;
    size_t slash = t.find_first_of("/?", scheme);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    if (!t.empty() && t[0] == '?') {
      path = "/";
      query = std::string(t.substr(1));
      return;
    }
  }
  // Percent escapes stay as they are, so routes are matched against the raw path.
  size_t q = t.find('?');
  if (q == std::string_view::npos) {
    path = std::string(t);
    query.clear();
  } else {
    path = std::string(t.substr(0, q));
    query = std::string(t.substr(q + 1));
  }
}

// A malformed request (as opposed to a client that went away or stalled).
bool isBadRequest(const error_code& ec) {
  // Any Beast HTTP error leads to the parser's category; socket errors and timeouts belong to
  // others and so count as a lost client. Of the parser's own codes, end_of_stream and
  // partial_message mean that the client closed, and need_buffer only that the output buffer is
  // full.
  static const auto& cat = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  return ec.category() == cat && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer;
}

}  // namespace

// The mutex mu guards conns and acceptDone, while the acceptor and graceTimer belong to the ctl
// strand once start has run. ioc is declared before everything built on it, so that it is
// destroyed after the sockets, timers and work guards that refer to it.
struct Server::Impl {
  Options opts;
  std::map<std::string, Route, std::less<>> routes;
  asio::io_context ioc;
  asio::thread_pool pool;
  asio::strand<asio::io_context::executor_type> ctl;  // acceptor and shutdown timer
  tcp::acceptor acceptor;
  asio::steady_timer graceTimer;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  tcp::endpoint bound;

  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  bool acceptDone = false;

  explicit Impl(Options o)
      : opts(o),
        pool(std::max(1, o.workerThreads)),
        ctl(asio::make_strand(ioc)),
        acceptor(ctl),
        graceTimer(ctl),
        work(asio::make_work_guard(ioc)) {}

  void start() {
    // The completion handler runs whether the loop returns or throws, so wait is always told that
    // no further connection will be added.
    asio::co_spawn(ctl, acceptLoop(), [this](std::exception_ptr) {
      std::lock_guard lk(mu);
      acceptDone = true;
      cv.notify_all();
    });
    int n = std::max(1, opts.ioThreads);
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this] {
        for (;;) {
          try {
            // An exception from a handler leaves run(), which may simply be called again; it
            // returns normally once no work is left, and that ends the thread.
            ioc.run();
            return;
          } catch (...) {
            // a handler that throws must not take the server down
          }
        }
      });
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      error_code ec;
      // The new socket gets a fresh strand, so one connection's handlers never overlap although
      // several threads run ioc.
      tcp::socket sock = co_await acceptor.async_accept(asio::make_strand(ioc), asio::redirect_error(use_awaitable, ec));
      if (stopping.load() || !acceptor.is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: pause briefly rather than spin.
        asio::steady_timer t(ctl, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(mu);
        // Over the limit the connection is closed without an answer, and accepting goes on.
        if (conns.size() >= opts.maxConnections) {
          error_code ig;
          sock.close(ig);
          continue;
        }
        error_code ig;
        sock.set_option(tcp::no_delay(true), ig);
        c = std::make_shared<Conn>(std::move(sock), ioc);
        conns.insert(c);
      }
      // The completion handler holds the connection too, so forget runs on a live object however
      // the session ends. Without it the entry would stay in conns and wait would never return.
      asio::co_spawn(c->stream.get_executor(), session(c), [this, c](std::exception_ptr) { forget(c); });
    }
  }

  void forget(const std::shared_ptr<Conn>& c) {
    error_code ig;
    c->stream.socket().close(ig);
    std::lock_guard lk(mu);
    conns.erase(c);
    // The last connection to go during shutdown cancels the grace timer, which would otherwise
    // keep the I/O threads running for the full period.
    if (conns.empty() && stopping.load()) {
      asio::post(ctl, [this] { graceTimer.cancel(); });
    }
    cv.notify_all();
  }

  // An exception becomes a plain 500 and its text is not sent to the client. Letting it escape
  // would end the session without an answer.
  Response runHandler(const Route& r, const Request& req) {
    try {
      return r.handler(req);
    } catch (const std::exception& e) {
      return Response{500, "", "internal error\n"};
    } catch (...) {
      return Response{500, "", "internal error\n"};
    }
  }

  // Writes a short answer outside the normal flow (bad request head) and closes.
  awaitable<void> writeSimple(Conn& c, int status, std::string body) {
    // 11 is Beast's number for HTTP/1.1; after a failed parse the request's own version may not be
    // known.
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    res.set(bhttp::field::content_type, kDefaultContentType);
    res.keep_alive(false);
    res.body() = std::move(body);
    res.prepare_payload();
    error_code ec;
    c.stream.expires_after(opts.writeTimeout);
    co_await bhttp::async_write(c.stream, res, asio::redirect_error(use_awaitable, ec));
    if (!ec) co_await lingerClose(c);
  }

  // Ends the connection so that the client reads the answer instead of a reset: stop
  // sending, read and discard what the client still sends for a short while, then close.
  awaitable<void> lingerClose(Conn& c) {
    error_code ec;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    // Set once for the whole loop, so a client that trickles bytes cannot extend it. drainBytes
    // bounds the amount as well, give or take one read.
    c.stream.expires_after(opts.drainTime);
    std::vector<char> scratch(16384);
    size_t total = 0;
    while (total < opts.drainBytes) {
      size_t n = co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    c.stream.socket().close(ec);
  }

  // Reads the rest of a body nobody wants; false when it is too large or does not arrive.
  awaitable<bool> discardBody(Conn& c, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p) {
    std::vector<char> scratch(16384);
    size_t total = 0;
    c.stream.expires_after(opts.bodyTimeout);
    while (!p.is_done()) {
      // buffer_body writes into memory the caller supplies and must be given it anew before each
      // read. Afterwards size holds the room left over: with 6384 of 16384 left, 10000 bytes
      // arrived. need_buffer means that the room was used up, which is no failure here.
      p.get().body().data = scratch.data();
      p.get().body().size = scratch.size();
      error_code ec;
      co_await bhttp::async_read(c.stream, buf, p, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      total += scratch.size() - p.get().body().size;
      if (total > opts.unreadBodyDiscard) co_return false;
    }
    co_return true;
  }

  // Handles one request at a time. The shared pointer parameter keeps the connection alive for as
  // long as the coroutine is suspended.
  awaitable<void> session(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    // Lives outside the loop because a read may already have taken in the start of the next
    // request; the parser, in contrast, is new for each one.
    beast::flat_buffer buf;
    for (;;) {
      // Cleared before stopping is tested: a connection that shutdown spared as busy is then
      // caught by this test or by the one after the answer.
      c.active = false;
      if (stopping.load()) co_return;
      bhttp::request_parser<bhttp::buffer_body> p;
      p.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      // Bodies are bounded by the routes below. (boost::none would read as "no room" here.)
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      // This limit also covers the idle wait for the next request on a kept-alive connection.
      c.stream.expires_after(opts.readHeaderTimeout);
      co_await bhttp::async_read_header(c.stream, buf, p, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeSimple(c, 431, "431 Request Header Fields Too Large");
        } else if (isBadRequest(ec)) {
          co_await writeSimple(c, 400, "400 Bad Request");
        }
        co_return;
      }
      c.active = true;
      // No deadline runs while the handler works; the body read and the write set their own.
      c.stream.expires_never();
      auto& head = p.get();

      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      splitTarget(req.target, req.path, req.query);
      const unsigned version = head.version();
      bool keepAlive = head.keep_alive();
      const bool isHead = head.method() == bhttp::verb::head;
      const bool expectContinue = beast::iequals(head[bhttp::field::expect], "100-continue");
      bool continueSent = false;

      auto it = routes.find(req.path);
      const Route* route = it == routes.end() ? nullptr : &it->second;
      // A body is read only for a route with a positive bodyLimit and a matching method, an empty
      // bodyMethod matching all. Otherwise the handler sees an empty body, and the unread one is
      // dealt with after the answer.
      const bool readBody = route && route->bodyLimit > 0 && (route->bodyMethod.empty() || route->bodyMethod == req.method);

      if (readBody && !p.is_done()) {
        // The client is told to go on only when the body is wanted, and never under HTTP/1.0,
        // which has no interim answers.
        if (expectContinue && version >= 11) {
          static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
          c.stream.expires_after(opts.writeTimeout);
          co_await asio::async_write(c.stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                     asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
          continueSent = true;
        }
        // One byte past the limit tells a body that ends at the limit from a longer one.
        const size_t cap = route->bodyLimit + 1;
        req.body.resize(cap);
        size_t got = 0;
        c.stream.expires_after(opts.bodyTimeout);
        while (!p.is_done() && got < cap) {
          p.get().body().data = req.body.data() + got;
          p.get().body().size = cap - got;
          co_await bhttp::async_read(c.stream, buf, p, asio::redirect_error(use_awaitable, ec));
          if (ec == bhttp::error::need_buffer) ec = {};
          got = cap - p.get().body().size;
          if (ec) break;
        }
        c.stream.expires_never();
        if (ec) {
          // A broken chunk encoding gets an answer; a client that went away or stalled does not.
          if (isBadRequest(ec)) co_await writeSimple(c, 400, "400 Bad Request");
          co_return;
        }
        // With a bodyLimit of 1000 the buffer takes 1001 bytes: a body of 1000 passes, a longer
        // one reaches 1001, is flagged and cut to 1000. The handler still runs and must look at
        // the flag.
        if (got > route->bodyLimit) {
          req.bodyOverLimit = true;
          got = route->bodyLimit;
        }
        req.body.resize(got);
      }

      Response res;
      if (!route) {
        res = Response{404, "", "404 page not found\n"};
      } else if (readBody && route->blocking) {
        const Route* r = route;
        // The session is suspended meanwhile and resumes on its own strand, so req may be passed
        // by reference. Requests that do not take this branch run their handler on the I/O thread
        // and hold it until the handler returns.
        res = co_await asio::co_spawn(
            pool, [this, r, &req]() -> awaitable<Response> { co_return runHandler(*r, req); }, use_awaitable);
      } else {
        res = runHandler(*route, req);
      }

      // What is left of the request must go before the next request can be read.
      bool closeAfter = !keepAlive || req.bodyOverLimit || stopping.load();
      bool unread = !p.is_done();
      if (unread && !closeAfter) {
        if (expectContinue && !continueSent) closeAfter = true;  // the client may never send it
      }

      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
      std::string_view reason = reasonText(res.status);
      if (!reason.empty()) out.reason(beast::string_view(reason.data(), reason.size()));
      out.set(bhttp::field::content_type, res.contentType.empty() ? kDefaultContentType : res.contentType);
      // Taken before the body is moved away, so that an answer to HEAD carries the length without
      // the content.
      out.content_length(res.body.size());
      if (!isHead) out.body() = std::move(res.body);
      out.keep_alive(!closeAfter);

      c.stream.expires_after(opts.writeTimeout);
      co_await bhttp::async_write(c.stream, out, asio::redirect_error(use_awaitable, ec));
      c.stream.expires_never();
      if (ec) co_return;

      // Done after the answer is sent, so the client need not wait for it. If the rest is too
      // large or too slow, the connection cannot be reused and is closed.
      if (!closeAfter && unread) {
        bool ok = co_await discardBody(c, buf, p);
        c.stream.expires_never();
        if (!ok) closeAfter = true;
      }
      if (closeAfter || stopping.load()) {
        co_await lingerClose(c);
        co_return;
      }
    }
  }

  // The first call does the work and later ones return at once. It does not block: closing the
  // acceptor, arming the timer and closing idle sockets are posted to the strands that own them,
  // and wait or joinAll sees the end.
  void shutdown() {
    if (stopping.exchange(true)) return;
    asio::post(ctl, [this] {
      error_code ig;
      acceptor.close(ig);
      {
        std::lock_guard lk(mu);
        if (conns.empty()) return;
      }
      graceTimer.expires_after(opts.shutdownGrace);
      // The error code is ignored because cancelling also runs this handler; the cancel is posted
      // when conns is empty, which leaves the loop nothing to close.
      graceTimer.async_wait([this](error_code) {
        // Whatever still runs after the grace period is closed.
        std::lock_guard lk(mu);
        for (auto& c : conns)
          asio::post(c->stream.get_executor(), [c] {
            error_code e;
            c->stream.socket().close(e);
          });
      });
    });
    {
      std::lock_guard lk(mu);
      for (auto& c : conns)
        asio::post(c->stream.get_executor(), [c] {
          // Tested on the connection's strand, where the session sets the flag, so an answer in
          // progress is not cut off here.
          if (!c->active) {
            error_code e;
            c->stream.socket().close(e);
          }
        });
      if (conns.empty()) asio::post(ctl, [this] { graceTimer.cancel(); });
    }
    // From here on only pending operations and the connections' own guards keep run() going.
    asio::post(ctl, [this] { work.reset(); });
  }

  void wait() {
    std::unique_lock lk(mu);
    // An empty set is not enough, since an idle server has no connections either; the accept loop
    // must have ended too.
    cv.wait(lk, [this] { return conns.empty() && acceptDone; });
  }

  // Needs shutdown first, or the work guard keeps the threads running. The I/O threads are joined
  // before the pool because a session waiting for a pooled handler resumes on them. Must not be
  // called from one of these threads.
  void joinAll() {
    for (auto& t : threads)
      if (t.joinable()) t.join();
    threads.clear();
    pool.join();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Blocks until the remaining connections have ended or been closed after the grace period and
// running handlers have returned.
Server::~Server() {
  if (!impl_) return;
  impl_->shutdown();
  impl_->joinAll();
}

void Server::shutdown() { impl_->shutdown(); }
void Server::wait() { impl_->wait(); }

std::string Server::localAddr() const {
  auto a = impl_->bound.address();
  return joinHostPort(a.to_string(), std::to_string(impl_->bound.port()));
}
unsigned short Server::localPort() const { return impl_->bound.port(); }
size_t Server::connectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

// Tries the resolved endpoints in order and keeps the first that can be bound and listened on. The
// threads start only after that, so a failed call returns the last error with nothing running.
Result<std::unique_ptr<Server>> Server::listen(const std::string& addr, std::map<std::string, Route> routes,
                                               Options opts) {
  auto hp = splitHostPort(addr);
  if (!hp) return Error("listen tcp " + addr + ": missing port in address");
  auto impl = std::make_unique<Impl>(opts);
  for (auto& [k, v] : routes) impl->routes.emplace(k, std::move(v));

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (hp->host.empty()) {
    // No host: every interface, both families where the system allows it.
    tcp::resolver res(impl->ioc);
    // IPv6 comes first because one such socket can also take IPv4 connections, as asked for below;
    // the IPv4 endpoints serve as fallback.
    auto r = res.resolve(tcp::v6(), "", hp->port, tcp::resolver::passive, ec);
    if (!ec) {
      for (auto& e : r) candidates.push_back(e.endpoint());
    }
    auto r4 = res.resolve(tcp::v4(), "", hp->port, tcp::resolver::passive, ec);
    if (!ec)
      for (auto& e : r4) candidates.push_back(e.endpoint());
  } else {
    tcp::resolver res(impl->ioc);
    auto r = res.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
    if (!ec) {
      for (auto& e : r)  // IPv4 first, as a listener on "localhost" usually means 127.0.0.1
        if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
      for (auto& e : r)
        if (!e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
    }
  }
  if (candidates.empty()) return Error("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));

  Error last("listen tcp " + addr + ": no address");
  for (const auto& ep : candidates) {
    tcp::acceptor& a = impl->acceptor;
    error_code e;
    a.open(ep.protocol(), e);
    if (!e && ep.address().is_v6() && hp->host.empty()) a.set_option(asio::ip::v6_only(false), e);
    e = {};
    if (!e) a.set_option(tcp::acceptor::reuse_address(true), e);
    if (!e) a.bind(ep, e);
    if (!e) a.listen(asio::socket_base::max_listen_connections, e);
    if (!e) {
      // Read back from the socket, so that asking for port 0 reports the port the system chose.
      impl->bound = a.local_endpoint(e);
      if (!e) break;
    }
    last = Error("listen tcp " + addr + ": " + e.message());
    error_code ig;
    // The same acceptor is opened again for the next candidate, and being open after the loop is
    // the sign of success.
    a.close(ig);
  }
  if (!impl->acceptor.is_open()) return last;
  impl->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace kiv::http
