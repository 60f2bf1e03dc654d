#include "net/http_server.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "core/node_work.hpp"
#include "core/text.hpp"
#include "net/asio_names.hpp"
#include "net/host_port.hpp"
#include "net/listener.hpp"

namespace kiv::http {

using namespace net::names;
using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;
using TlsStream = ssl::stream<tcp::socket&>;

namespace {

// One I/O thread with an io_context of its own: a connection lives on one of them from
// accept to close, so nothing of a connection needs a strand or a lock.
struct Worker {
  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{asio::make_work_guard(ioc)};
  std::thread thread;
};

struct Conn {
  Conn(tcp::socket s, Worker& w, ssl::context* tlsCtx)
      : sock(std::move(s)), timer(w.ioc), hold(w.ioc), work(asio::make_work_guard(w.ioc)) {
    if (tlsCtx) tls = std::make_unique<TlsStream>(sock, *tlsCtx);
  }
  tcp::socket sock;
  std::unique_ptr<TlsStream> tls;  // over sock, on a server that speaks TLS
  // The watchdog closes the socket when `deadline` passes (unless a handler is running).
  // Moving the deadline later costs nothing; moving it earlier than the timer re-arms it.
  asio::steady_timer timer;
  Clock::time_point deadline = Clock::time_point::max();
  Clock::time_point armedAt = Clock::time_point::max();
  bool inHandler = false;  // a request is being handled or its answer held back: no deadline applies
  bool active = false;     // between a complete request head and the end of its answer
  bool closed = false;
  // An answer held back: it ends when this timer does, and the close cancels it, so that
  // no wait outlives the connection. A held answer is dropped when the server stops.
  asio::steady_timer hold;
  bool holding = false;
  bool holdOver = false;
  // Answered and only draining what the client still sends before the close: the first to
  // go when a new connection finds every slot taken. (Set on the connection's thread, read
  // by the accept loop.)
  std::atomic<bool> lingering{false};
  // Since when the connection waits for a request head (steady clock, in its ticks; 0 while
  // a request runs): the longest idle goes next when no lingering one can. A new one waits
  // for its first request too.
  std::atomic<int64_t> idleSince{Clock::now().time_since_epoch().count()};
  bool evicted = false;  // accept loop only, under the server's lock
  // Keeps the I/O thread running while the connection lives, also while its request
  // waits on the worker pool.
  asio::executor_work_guard<asio::io_context::executor_type> work;

  void setDeadline(Clock::duration d) { setDeadlineAt(Clock::now() + d); }
  void setDeadlineAt(Clock::time_point t) {
    deadline = t;
    if (deadline < armedAt) timer.cancel();
  }
  void close() {
    if (closed) return;
    closed = true;
    error_code ig;
    sock.close(ig);
    timer.cancel();
    hold.cancel();
  }
};

// A place among the connections reading a body, held for the scope; held is false when
// every place is taken.
struct BodySlot {
  BodySlot(std::atomic<size_t>& n, size_t most) : count(n) {
    size_t cur = count.load();
    while (cur < most && !count.compare_exchange_weak(cur, cur + 1)) {
    }
    held = cur < most;
  }
  ~BodySlot() {
    if (held) count.fetch_sub(1);
  }
  BodySlot(const BodySlot&) = delete;
  BodySlot& operator=(const BodySlot&) = delete;
  std::atomic<size_t>& count;
  bool held = false;
};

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
  static const auto& cat = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  return ec.category() == cat && ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_buffer;
}

}  // namespace

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

void appendFields(std::string& head, const AnswerHead& a) {
  for (const auto& [name, value] : a.fields) {
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  }
}

std::string plainAnswerHead(const AnswerHead& a) {
  std::string h;
  h.reserve(128);
  h += "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += reasonPhrase(a.status);
  h += "\r\nContent-Type: ";
  h += a.contentType;
  appendFields(h, a);
  h += "\r\nContent-Length: ";
  h += std::to_string(a.length);
  if (a.close) h += "\r\nConnection: close";
  else if (a.http10) h += "\r\nConnection: keep-alive";
  h += "\r\n\r\n";
  return h;
}

struct Server::Impl {
  Options opts;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<std::unique_ptr<Worker>> workers;
  size_t nextWorker = 0;  // accept loop only
  asio::thread_pool pool;
  tcp::acceptor acceptor;  // on workers[0]
  asio::steady_timer graceTimer;
  tcp::endpoint bound;

  std::atomic<bool> stopping{false};
  std::atomic<size_t> bodyReaders{0};
  std::atomic<size_t> heldAnswers{0};
  mutable std::mutex mu;
  std::condition_variable cv;
  std::unordered_set<std::shared_ptr<Conn>> conns;
  std::unordered_map<Conn*, Worker*> connWorker;
  size_t evictedLive = 0;  // connections evicted and not gone yet (under mu)
  bool acceptDone = false;

  static std::vector<std::unique_ptr<Worker>> makeWorkers(int n) {
    std::vector<std::unique_ptr<Worker>> w;
    for (int i = 0; i < std::max(1, n); ++i) w.push_back(std::make_unique<Worker>());
    return w;
  }

  explicit Impl(Options o)
      : opts(o),
        workers(makeWorkers(o.ioThreads)),
        pool(std::max(1, o.workerThreads)),
        acceptor(workers[0]->ioc),
        graceTimer(workers[0]->ioc) {}

  Worker& ctl() { return *workers[0]; }

  void start() {
    asio::co_spawn(ctl().ioc, acceptLoop(), [this](std::exception_ptr) {
      std::lock_guard lk(mu);
      acceptDone = true;
      cv.notify_all();
    });
    for (auto& w : workers) {
      Worker* wp = w.get();
      wp->thread = std::thread([wp] {
        for (;;) {
          try {
            wp->ioc.run();
            return;
          } catch (...) {
            // a handler that throws must not take the server down
          }
        }
      });
    }
  }

  awaitable<void> acceptLoop() {
    for (;;) {
      Worker& w = *workers[nextWorker];
      nextWorker = (nextWorker + 1) % workers.size();
      error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(w.ioc, asio::redirect_error(use_awaitable, ec));
      if (stopping.load() || !acceptor.is_open()) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: pause briefly rather than spin.
        asio::steady_timer t(ctl().ioc, std::chrono::milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      std::shared_ptr<Conn> c;
      {
        std::lock_guard lk(mu);
        if (conns.size() - evictedLive >= opts.maxConnections && !evictLingering() && !evictIdle()) {
          error_code ig;
          sock.close(ig);
          continue;
        }
        error_code ig;
        sock.set_option(tcp::no_delay(true), ig);
        sock.non_blocking(true, ig);  // answers are first written without waiting
        c = std::make_shared<Conn>(std::move(sock), w, opts.tls.get());
        conns.insert(c);
        connWorker[c.get()] = &w;
      }
      asio::co_spawn(w.ioc, watchdog(c), [](std::exception_ptr) {});
      asio::co_spawn(w.ioc, session(c), [this, c](std::exception_ptr) { forget(c); });
    }
  }

  // Cuts the drain of one lingering connection short to make room for a new one (mu held).
  // The slot frees when that connection is gone, so for a moment the count may pass the
  // bound by the connections being closed, which are themselves bounded by it.
  bool evictLingering() {
    for (auto& c : conns) {
      if (c->evicted || !c->lingering.load()) continue;
      evict(c);
      return true;
    }
    return false;
  }

  // Closes the connection that has waited longest for a request (a kept-alive one between
  // requests, or one that never sent a whole head) to make room for a new one (mu held),
  // so that idle connections cannot keep a request out. None while every one is busy.
  bool evictIdle() {
    std::shared_ptr<Conn> oldest;
    int64_t since = 0;
    for (auto& c : conns) {
      const int64_t t = c->idleSince.load();
      if (c->evicted || t == 0) continue;
      if (!oldest || t < since) oldest = c, since = t;
    }
    if (!oldest) return false;
    evict(oldest);
    return true;
  }

  void evict(const std::shared_ptr<Conn>& c) {  // mu held
    c->evicted = true;
    ++evictedLive;
    asio::post(connWorker[c.get()]->ioc, [c] { c->close(); });
  }

  static awaitable<void> watchdog(std::shared_ptr<Conn> c) {
    while (!c->closed) {
      if (!c->inHandler && Clock::now() >= c->deadline) {
        c->close();
        co_return;
      }
      c->armedAt = c->inHandler || c->deadline == Clock::time_point::max() ? Clock::now() + std::chrono::seconds(3600)
                                                                          : c->deadline;
      c->timer.expires_at(c->armedAt);
      error_code ec;
      co_await c->timer.async_wait(asio::redirect_error(use_awaitable, ec));
    }
  }

  void forget(const std::shared_ptr<Conn>& c) {
    c->close();
    std::lock_guard lk(mu);
    if (conns.erase(c) && c->evicted) --evictedLive;
    connWorker.erase(c.get());
    if (conns.empty() && stopping.load()) asio::post(ctl().ioc, [this] { graceTimer.cancel(); });
    cv.notify_all();
  }

  // The route of a path: its own, else the one of its first segment ("/tx/*" for
  // "/tx/ab"), else "*".
  std::map<std::string, Route, std::less<>>::const_iterator findRoute(const std::string& path) const {
    auto it = routes.find(path);
    if (it != routes.end()) return it;
    const size_t slash = path.size() > 1 ? path.find('/', 1) : std::string::npos;
    if (slash != std::string::npos && slash + 1 < path.size()) {
      it = routes.find(path.substr(0, slash + 1) + "*");
      if (it != routes.end()) return it;
    }
    return routes.find("*");
  }

  Response runHandler(const Route& r, const Request& req) {
    try {
      return r.handler(req);
    } catch (...) {
      return Response{500, "", "internal error\n"};
    }
  }

  std::string headFor(const AnswerHead& h) const { return opts.answerHead ? opts.answerHead(h) : plainAnswerHead(h); }

  // Writes bytes: on a plain connection at once when the socket takes them, else waiting
  // (bounded by the write time-out). False when the connection is gone. (Arguments are
  // references to the caller's locals: GCC 12 mishandles temporaries inside co_await
  // expressions.)
  template <class Stream>
  awaitable<bool> writeAll(Conn& c, Stream& s, const std::string& head, std::string_view body) {
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(body.data(), body.size())};
    error_code ec;
    size_t n = 0;
    if constexpr (std::is_same_v<Stream, tcp::socket>) {
      n = s.write_some(bufs, ec);
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
      if (ec) n = 0;
      if (n == head.size() + body.size()) co_return true;
    }
    c.setDeadline(opts.writeTimeout);
    size_t headLeft = n < head.size() ? head.size() - n : 0;
    size_t bodyOff = n < head.size() ? 0 : n - head.size();
    std::array<asio::const_buffer, 2> rest{asio::buffer(head.data() + head.size() - headLeft, headLeft),
                                           asio::buffer(body.data() + bodyOff, body.size() - bodyOff)};
    co_await asio::async_write(s, rest, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // Writes a short answer outside the normal flow (bad request head) and closes.
  template <class Stream>
  awaitable<void> writeSimple(Conn& c, Stream& s, int status, const char* text) {
    const std::string body = text;
    const std::string head = headFor(AnswerHead{status, kDefaultContentType, body.size(), true, false});
    bool ok = co_await writeAll(c, s, head, body);
    if (ok) co_await lingerClose(c);
  }

  // Ends the connection so that the client reads the answer instead of a reset: end TLS
  // (close_notify), stop sending, read and discard what the client still sends for a
  // short while, then close.
  awaitable<void> lingerClose(Conn& c) {
    error_code ec;
    c.lingering = true;  // before the FIN: a client that sees it may count on the flag
    c.setDeadline(opts.drainTime);
    if (c.tls) co_await c.tls->async_shutdown(asio::redirect_error(use_awaitable, ec));
    if (c.closed) co_return;
    c.sock.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::vector<char> scratch(16384);
    size_t total = 0;
    while (total < opts.drainBytes) {
      size_t n = co_await c.sock.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      total += n;
    }
    c.close();
  }

  // Holds an answer back for `delay` while reading what the client sends meanwhile into
  // buf (the next pipelined request, up to the header limit): the client's close or a
  // broken connection ends the wait at once. False when the connection is gone.
  template <class Stream>
  awaitable<bool> holdAnswer(std::shared_ptr<Conn> cp, Stream& s, beast::flat_buffer& buf, Clock::duration delay) {
    Conn& c = *cp;
    struct Count {
      explicit Count(std::atomic<size_t>& n) : n(n) { ++n; }
      ~Count() { --n; }
      std::atomic<size_t>& n;
    } count(heldAnswers);
    c.holding = true;
    c.holdOver = false;
    c.hold.expires_after(delay);
    // When the time is up (or the connection closes), the read below is cut short.
    c.hold.async_wait([cp](error_code) {
      cp->holdOver = true;
      error_code ig;
      cp->sock.cancel(ig);
    });
    // (Buffers and error code are locals of each pass: built with GCC 12 at -O1, an error
    // code declared before this loop, set by its co_await and read after it, came out unset.)
    bool broken = false;  // the read ended other than by the end of the wait
    while (!c.holdOver && !c.closed && !stopping.load() && buf.size() < opts.headerLimit) {
      const auto space = buf.prepare(std::min<size_t>(4096, opts.headerLimit - buf.size()));
      error_code ec;
      const size_t n = co_await s.async_read_some(space, asio::redirect_error(use_awaitable, ec));
      buf.commit(n);
      if (ec) {
        broken = !c.holdOver;
        break;
      }
    }
    if (!broken && !c.holdOver && !c.closed && !stopping.load()) {
      // No room for more input: wait out the rest without reading.
      error_code ec;
      co_await c.hold.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    c.holding = false;
    if (broken || c.closed || stopping.load() || !c.holdOver) {
      c.close();  // the client went away, the server stops, or the read failed
      co_return false;
    }
    co_return true;
  }

  // Reads a body through limit bytes into req.body, which grows with the bytes that have
  // arrived (never to the announced length up front). One byte past the limit tells a body
  // that ends at the limit from a longer one (bodyOverLimit). The deadline moves with the
  // bytes: bodyGrace, then minBodyRate, and never past bodyTimeout from the start.
  template <class Stream>
  awaitable<error_code> readBody(Conn& c, Stream& s, beast::flat_buffer& buf,
                                 bhttp::request_parser<bhttp::buffer_body>& p, size_t limit, Request& req) {
    constexpr size_t kStep = 16384;
    const size_t cap = limit + 1;
    const auto start = Clock::now();
    const auto last = start + opts.bodyTimeout;
    const size_t rate = std::max<size_t>(1, opts.minBodyRate);
    size_t got = 0;
    error_code ec;
    while (!p.is_done() && got < cap) {
      auto due = start + opts.bodyGrace + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                              static_cast<double>(got) / static_cast<double>(rate)));
      c.setDeadlineAt(std::min(due, last));
      const size_t room = std::min(kStep, cap - got);
      req.body.resize(got + room);
      p.get().body().data = req.body.data() + got;
      p.get().body().size = room;
      co_await bhttp::async_read_some(s, buf, p, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      got += room - p.get().body().size;
      if (ec) break;
    }
    if (got > limit) {
      req.bodyOverLimit = true;
      got = limit;
    }
    req.body.resize(got);
    co_return ec;
  }

  // Reads the rest of a body nobody wants; false when it is too large or does not arrive.
  template <class Stream>
  awaitable<bool> discardBody(Conn& c, Stream& s, beast::flat_buffer& buf,
                              bhttp::request_parser<bhttp::buffer_body>& p) {
    std::vector<char> scratch(16384);
    size_t total = 0;
    c.setDeadline(opts.bodyTimeout);
    while (!p.is_done()) {
      p.get().body().data = scratch.data();
      p.get().body().size = scratch.size();
      error_code ec;
      co_await bhttp::async_read(s, buf, p, asio::redirect_error(use_awaitable, ec));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return false;
      total += scratch.size() - p.get().body().size;
      if (total > opts.unreadBodyDiscard) co_return false;
    }
    co_return true;
  }

  // One connection from accept to close: the TLS handshake where the server speaks TLS,
  // then its requests.
  awaitable<void> session(std::shared_ptr<Conn> cp) {
    Conn& c = *cp;
    if (!c.tls) {
      co_await serve(cp, c.sock);
      co_return;
    }
    error_code ec;
    c.setDeadline(opts.readHeaderTimeout);
    co_await c.tls->async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
    if (ec || c.closed) co_return;
    co_await serve(cp, *c.tls);
  }

  template <class Stream>
  awaitable<void> serve(std::shared_ptr<Conn> cp, Stream& s) {
    Conn& c = *cp;
    beast::flat_buffer buf;
    for (;;) {
      c.active = false;
      if (stopping.load() || c.closed) co_return;
      bhttp::request_parser<bhttp::buffer_body> p;
      p.header_limit(static_cast<std::uint32_t>(opts.headerLimit));
      // Bodies are bounded by the routes below. (boost::none would read as "no room" here.)
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      error_code ec;
      c.setDeadline(opts.readHeaderTimeout);
      if (c.idleSince.load() == 0) c.idleSince.store(Clock::now().time_since_epoch().count());
      co_await bhttp::async_read_header(s, buf, p, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == bhttp::error::header_limit) {
          co_await writeSimple(c, s, 431, "431 Request Header Fields Too Large");
        } else if (isBadRequest(ec)) {
          co_await writeSimple(c, s, 400, "400 Bad Request");
        }
        co_return;
      }
      c.active = true;
      c.idleSince.store(0);
      if (opts.work) opts.work->note();  // the miner leaves CPUs free while requests come
      auto& head = p.get();

      Request req;
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      splitTarget(req.target, req.path, req.query);
      const bool http10 = head.version() < 11;
      const bool keepAlive = head.keep_alive();
      const bool isHead = head.method() == bhttp::verb::head;
      const bool expectContinue = beast::iequals(head[bhttp::field::expect], "100-continue");
      bool continueSent = false;

      auto it = findRoute(req.path);
      const Route* route = it == routes.end() ? nullptr : &it->second;
      const bool wantsBody =
          route && route->bodyLimit > 0 && (route->bodyMethod.empty() || route->bodyMethod == req.method);

      if (wantsBody && !p.is_done()) {
        BodySlot slot(bodyReaders, opts.maxBodyReaders);
        if (!slot.held) {
          co_await writeSimple(c, s, 503, "503 Service Unavailable: too many request bodies in progress");
          co_return;
        }
        if (expectContinue && !http10) {
          const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
          bool ok = co_await writeAll(c, s, interim, {});
          if (!ok) co_return;
          continueSent = true;
        }
        ec = co_await readBody(c, s, buf, p, route->bodyLimit, req);
        if (ec) {
          // A broken chunk encoding gets an answer; a client that went away or stalled does not.
          if (isBadRequest(ec)) co_await writeSimple(c, s, 400, "400 Bad Request");
          co_return;
        }
      }

      Response res;
      c.inHandler = true;
      if (!route) {
        res = Response{404, "", "404 page not found\n"};
      } else if (route->blocking) {
        const Route* r = route;
        res = co_await asio::co_spawn(
            pool, [this, r, &req]() -> awaitable<Response> { co_return runHandler(*r, req); }, use_awaitable);
      } else {
        res = runHandler(*route, req);
      }
      if (c.closed) co_return;  // closed by the shutdown while the handler ran
      if (res.delay.count() > 0) {
        const Clock::duration delay = std::min(res.delay, opts.maxReplyDelay);
        bool kept = co_await holdAnswer(cp, s, buf, delay);
        if (!kept) co_return;
      }
      c.inHandler = false;

      // What is left of the request must go before the next request can be read.
      bool closeAfter = !keepAlive || req.bodyOverLimit || stopping.load();
      const bool unread = !p.is_done();
      if (unread && expectContinue && !continueSent) closeAfter = true;  // the client may never send it

      std::string headText = headFor(AnswerHead{res.status, res.contentType.empty() ? kDefaultContentType : res.contentType,
                                                res.body.size(), closeAfter, http10, res.headers});
      const std::string_view bodyText = isHead ? std::string_view() : std::string_view(res.body);
      bool written = co_await writeAll(c, s, headText, bodyText);
      if (!written) co_return;

      if (!closeAfter && unread) {
        bool discarded = co_await discardBody(c, s, buf, p);
        if (!discarded) closeAfter = true;
      }
      if (closeAfter || stopping.load()) {
        co_await lingerClose(c);
        co_return;
      }
    }
  }

  void closeConns(bool idleOnly) {  // mu held
    for (auto& c : conns) {
      Worker* w = connWorker[c.get()];
      asio::post(w->ioc, [c, idleOnly] {  // a held answer is not work in progress
        if (!idleOnly || !c->active || c->holding) c->close();
      });
    }
  }

  void shutdown() {
    if (stopping.exchange(true)) return;
    asio::post(ctl().ioc, [this] {
      error_code ig;
      acceptor.close(ig);
      {
        std::lock_guard lk(mu);
        if (conns.empty()) return;
      }
      graceTimer.expires_after(opts.shutdownGrace);
      graceTimer.async_wait([this](error_code) {
        std::lock_guard lk(mu);  // whatever still runs after the grace period is closed
        closeConns(false);
      });
    });
    {
      std::lock_guard lk(mu);
      closeConns(true);
    }
    for (auto& w : workers) {
      Worker* wp = w.get();
      asio::post(wp->ioc, [wp] { wp->work.reset(); });
    }
  }

  void wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [this] { return conns.empty() && acceptDone; });
  }

  void joinAll() {
    for (auto& w : workers)
      if (w->thread.joinable()) w->thread.join();
    pool.join();
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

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
size_t Server::bodyReaderCount() const { return impl_->bodyReaders.load(); }
size_t Server::heldAnswerCount() const { return impl_->heldAnswers.load(); }
bool Server::loopbackOnly() const { return impl_->bound.address().is_loopback(); }
size_t Server::connectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

Result<std::unique_ptr<Server>> Server::listen(const std::string& addr, std::map<std::string, Route> routes,
                                               Options opts) {
  if (auto bad = hostPortProblem(addr, true)) return Error("listen tcp " + addr + ": " + *bad);
  auto hp = splitHostPort(addr);
  auto impl = std::make_unique<Impl>(opts);
  for (auto& [k, v] : routes) impl->routes.emplace(k, std::move(v));

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  {
    asio::io_context rctx;
    tcp::resolver res(rctx);
    if (hp->host.empty()) {
      // No host: every interface, both families where the system allows it.
      auto r6 = res.resolve(tcp::v6(), "", hp->port, tcp::resolver::passive, ec);
      if (!ec)
        for (auto& e : r6) candidates.push_back(e.endpoint());
      auto r4 = res.resolve(tcp::v4(), "", hp->port, tcp::resolver::passive, ec);
      if (!ec)
        for (auto& e : r4) candidates.push_back(e.endpoint());
    } else {
      auto r = res.resolve(hp->host, hp->port, tcp::resolver::passive, ec);
      if (!ec) {
        for (auto& e : r)  // IPv4 first, as a listener on "localhost" usually means 127.0.0.1
          if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
        for (auto& e : r)
          if (!e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
      }
    }
  }
  if (candidates.empty()) return Error("listen tcp " + addr + ": " + (ec ? ec.message() : "no address"));

  tcp::acceptor& a = impl->acceptor;
  if (auto st = net::listenOnFirst(a, candidates, hp->host.empty()); !st.ok())
    return Error("listen tcp " + addr + ": " + st.error().message());
  impl->bound = a.local_endpoint(ec);
  if (ec) return Error("listen tcp " + addr + ": " + ec.message());
  impl->start();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace kiv::http
