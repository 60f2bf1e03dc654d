// The HTTP server under the bridge API, with routes of the test's own: keep-alive and
// pipelining, time-outs, body limits, the connection bound and graceful shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "core/node_work.hpp"
#include "net/http_server.hpp"
#include "support/raw_client.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::atomic<int> slowCalls{0};
  std::unique_ptr<http::Server> server;
  unsigned short port = 0;

  explicit Fixture(http::Options opts = {}, std::chrono::milliseconds slowFor = 0ms) {
    std::map<std::string, http::Route> routes;
    http::Route echo;
    echo.handler = [](const http::Request& r) {
      return http::Response{200, "application/json",
                            r.method + " " + r.path + " q=" + r.query + " len=" + std::to_string(r.body.size()) +
                                (r.bodyOverLimit ? " over" : "") + "\n"};
    };
    routes["/echo"] = echo;
    http::Route limited = echo;
    limited.bodyLimit = 100;
    routes["/limited"] = limited;
    http::Route big = echo;
    big.bodyLimit = 2 << 20;
    routes["/big"] = big;
    http::Route slow;
    slow.bodyLimit = 10;
    slow.blocking = true;
    slow.bodyMethod = "";
    slow.handler = [this, slowFor](const http::Request&) {
      slowCalls++;
      std::this_thread::sleep_for(slowFor);
      return http::Response{200, "", "slow done\n"};
    };
    routes["/slow"] = slow;
    auto s = http::Server::listen("127.0.0.1:0", routes, opts);
    if (!s) throw std::runtime_error(s.error().message());
    server = std::move(s.value());
    port = server->localPort();
  }
};

TEST(HttpServer, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  Fixture f;
  RawConn c(f.port);
  ASSERT_TRUE(c.send(requestText("GET", "/echo?a=1")));
  auto r1 = c.read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 200);
  EXPECT_EQ(r1->body, "GET /echo q=a=1 len=0\n");
  EXPECT_EQ(r1->header("content-type"), "application/json");

  // Three requests in one write, one of them to a path nobody serves, one with a body.
  std::string batch = requestText("GET", "/echo?n=1") + requestText("GET", "/nope") +
                      requestText("POST", "/limited", "0123456789") + requestText("HEAD", "/echo?n=4");
  ASSERT_TRUE(c.send(batch));
  auto a = c.read(), b = c.read(), d = c.read();
  ASSERT_TRUE(a && b && d);
  EXPECT_EQ(a->body, "GET /echo q=n=1 len=0\n");
  EXPECT_EQ(b->status, 404);
  EXPECT_EQ(b->body, "404 page not found\n");
  EXPECT_EQ(d->body, "POST /limited q= len=10\n");
  // HEAD: the length of the answer, no body (the next bytes would be another answer).
  auto h = c.read(2s, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("content-length"), std::to_string(std::string("HEAD /echo q=n=4 len=0\n").size()));
  ASSERT_TRUE(c.send(requestText("GET", "/echo?n=5")));
  auto after = c.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "GET /echo q=n=5 len=0\n");  // no stray body bytes came before it
}

// A request notes the busy signal its server was given, and no other: two nodes in one
// process keep signals of their own.
TEST(HttpServer, ARequestNotesTheServersOwnBusySignal) {
  NodeWork mine, other;
  http::Options withWork;
  withWork.work = &mine;
  Fixture noted(withWork);
  http::Options otherWork;
  otherWork.work = &other;
  Fixture quiet(otherWork);
  Fixture none;  // no signal: requests are served all the same
  auto r = rawRequest(noted.port, "GET", "/echo");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(mine.recent(1h));
  EXPECT_FALSE(other.recent(1h));
  auto n = rawRequest(none.port, "GET", "/echo");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 200);
  EXPECT_FALSE(other.recent(1h));
}

TEST(HttpServer, RoutesAreExactPaths) {
  Fixture f;
  struct Case {
    const char* target;
    int status;
  } cases[] = {{"/echo", 200}, {"/echo?x=/y", 200}, {"/echo/", 404}, {"/ECHO", 404}, {"/", 404},
               {"/echoes", 404}, {"http://127.0.0.1/echo?z=1", 200}};
  for (const auto& c : cases) {
    auto r = rawRequest(f.port, "GET", c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }
}

TEST(HttpServer, BodiesAreReadThroughTheLimitAndAnsweredBeforeAClose) {
  Fixture f;
  // Exactly at the limit: a normal request, the connection stays.
  {
    RawConn c(f.port);
    ASSERT_TRUE(c.send(requestText("POST", "/limited", std::string(100, 'x'))));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "POST /limited q= len=100\n");
    ASSERT_TRUE(c.send(requestText("GET", "/echo")));
    EXPECT_TRUE(c.read());
  }
  // One byte over: the handler sees the first 100 bytes; the answer arrives whole, then
  // the server closes without a reset although the client keeps sending.
  for (size_t size : {size_t(101), size_t(1) << 20}) {
    RawConn c(f.port);
    std::string head = "POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    ASSERT_TRUE(c.send(head + std::string(std::min<size_t>(size, 4096), 'y')));
    auto writer = std::async(std::launch::async, [&] {
      if (size > 4096) c.send(std::string(size - 4096, 'y'));
    });
    auto r = c.read();
    writer.wait();
    ASSERT_TRUE(r) << size;
    EXPECT_EQ(r->body, "POST /limited q= len=100 over\n") << size;
    EXPECT_EQ(r->header("connection"), "close");
    EXPECT_EQ(c.waitEnd(5s), RawConn::End::Eof) << size;
  }
}

TEST(HttpServer, ChunkedBodiesAndExpectContinue) {
  Fixture f;
  RawConn c(f.port);
  ASSERT_TRUE(c.send("POST /limited HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /limited q= len=8\n");

  // The client waits for "100 Continue" before it sends the body.
  ASSERT_TRUE(c.send("POST /limited HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_EQ(c.waitEnd(5s), RawConn::End::Data);
  EXPECT_EQ(c.pending().rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << c.pending();
  ASSERT_TRUE(c.send("abcd"));
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /limited q= len=4\n");
}

TEST(HttpServer, AnUnreadBodyIsDiscardedAndTheConnectionGoesOn) {
  Fixture f;
  RawConn c(f.port);
  // /echo reads no body; the next pipelined request must still be parsed correctly.
  ASSERT_TRUE(c.send(requestText("POST", "/echo", std::string(5000, 'z')) + requestText("GET", "/echo?after=1")));
  auto a = c.read(), b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "POST /echo q= len=0\n");
  EXPECT_EQ(b->body, "GET /echo q=after=1 len=0\n");
}

TEST(HttpServer, MalformedRequestsGet400AndAClose) {
  Fixture f;
  RawConn c(f.port);
  ASSERT_TRUE(c.send("THIS IS NOT HTTP\r\n\r\n"));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(c.waitEnd(5s), RawConn::End::Eof);
}

TEST(HttpServer, ReadHeaderTimeoutEndsSlowAndIdleConnections) {
  http::Options o;
  o.readHeaderTimeout = 300ms;
  Fixture f(o);
  // A head that never completes.
  RawConn slow(f.port);
  ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  // A keep-alive connection that goes quiet after one answer.
  RawConn idle(f.port);
  ASSERT_TRUE(idle.send(requestText("GET", "/echo")));
  ASSERT_TRUE(idle.read());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.waitEnd(5s), RawConn::End::Eof);
  EXPECT_EQ(idle.waitEnd(5s), RawConn::End::Eof);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  // A head sent in time is served even when its bytes trickle in.
  RawConn ok(f.port);
  std::string req = requestText("GET", "/echo?t=1");
  ASSERT_TRUE(ok.send(req.substr(0, 10)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(ok.send(req.substr(10)));
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo q=t=1 len=0\n");
}

// Resident memory of this process in KiB (VmRSS), -1 when unreadable.
long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = -1;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 12, '\n');
  }
  return -1;
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string bigHead(size_t announced) {
  return "POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n";
}

TEST(HttpServer, BodiesThatComeTooSlowlyAreCutOffAndSteadyOnesAreServed) {
  http::Options o;
  o.bodyGrace = 300ms;
  o.minBodyRate = 1000;
  Fixture f(o);
  struct Case {
    const char* what;
    size_t pieces;         // of 100 bytes each, one every 50 ms
    bool served;
  } cases[] = {
      {"a byte and then nothing", 0, false},
      {"2000 bytes a second for 1.5 s", 30, true},
  };
  for (const auto& c : cases) {
    RawConn conn(f.port);
    const size_t total = c.pieces ? c.pieces * 100 : 2 << 20;
    ASSERT_TRUE(conn.send(bigHead(total) + (c.pieces ? "" : "x"))) << c.what;
    auto t0 = std::chrono::steady_clock::now();
    for (size_t i = 0; i < c.pieces; ++i) {
      std::this_thread::sleep_for(50ms);  // the client's own pace, the behaviour under test
      ASSERT_TRUE(conn.send(std::string(100, 'b'))) << c.what << " piece " << i;
    }
    if (c.served) {
      auto r = conn.read(5s);
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(r->body, "POST /big q= len=" + std::to_string(total) + "\n") << c.what;
    } else {
      auto end = conn.waitEnd(10s);
      EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset) << c.what;
      EXPECT_TRUE(conn.pending().empty()) << c.what;
      // Cut off after the grace, long before the 30 s a whole body may take.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << c.what;
    }
  }
}

TEST(HttpServer, BodyReadersAreBoundedAndRequestsWithoutABodyStillGetIn) {
  http::Options o;
  o.maxBodyReaders = 2;
  o.maxConnections = 8;
  Fixture f(o);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 2; ++i) {
    slow.push_back(std::make_unique<RawConn>(f.port));
    ASSERT_TRUE(slow.back()->send(bigHead(2 << 20) + "x"));
  }
  ASSERT_TRUE(waitFor([&] { return f.server->bodyReaderCount() == 2; }));
  // One more body: refused at once with 503 and a close, before any of it is read.
  RawConn third(f.port);
  ASSERT_TRUE(third.send(bigHead(100) + std::string(100, 'z')));
  auto refused = third.read(5s);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->header("connection"), "close");
  EXPECT_EQ(third.waitEnd(5s), RawConn::End::Eof);
  // Requests without a body are served meanwhile, on connections of their own.
  for (int i = 0; i < 5; ++i) {
    auto r = rawRequest(f.port, "GET", "/echo?i=" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  EXPECT_EQ(f.server->bodyReaderCount(), 2u);
  // A place that is given back is used again.
  slow.clear();
  ASSERT_TRUE(waitFor([&] { return f.server->bodyReaderCount() == 0; }));
  auto r = rawRequest(f.port, "POST", "/big", std::string(300000, 'q'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST /big q= len=300000\n");
}

TEST(HttpServer, WhenSlotsAreShortTheLongestIdleGoesAndBusyOnesStay) {
  http::Options o;
  o.maxConnections = 3;
  o.workerThreads = 3;
  Fixture f(o, 3s);
  // One slot busy with a request, one idle since it connected, one kept alive after an answer.
  RawConn busy(f.port);
  ASSERT_TRUE(busy.send(requestText("GET", "/slow")));
  ASSERT_TRUE(waitFor([&] { return f.slowCalls.load() == 1; }));
  RawConn silent(f.port);
  RawConn kept(f.port);
  ASSERT_TRUE(kept.send(requestText("GET", "/echo")));
  ASSERT_TRUE(kept.read());
  ASSERT_TRUE(waitFor([&] { return f.server->connectionCount() == 3; }));

  // A newcomer is served; the connection idle longest made room for it.
  auto r = rawRequest(f.port, "GET", "/echo?new");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto end = silent.waitEnd(5s);
  EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset);
  ASSERT_TRUE(kept.send(requestText("GET", "/echo?again")));
  EXPECT_TRUE(kept.read());

  // Every slot busy: a newcomer is closed at once, and nothing that runs is cut.
  RawConn busy2(f.port), busy3(f.port);  // kept, idle longer than either, went for busy3
  ASSERT_TRUE(busy2.send(requestText("GET", "/slow")));
  ASSERT_TRUE(busy3.send(requestText("GET", "/slow")));
  ASSERT_TRUE(waitFor([&] { return f.slowCalls.load() == 3; }));
  end = kept.waitEnd(5s);
  EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset);
  RawConn late(f.port);
  late.send(requestText("GET", "/echo"));
  end = late.waitEnd(5s);
  EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset);
  EXPECT_TRUE(late.pending().empty());
  for (RawConn* c : {&busy, &busy2, &busy3}) {
    auto done = c->read(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, "slow done\n");
  }
}

TEST(HttpServer, AConnectionThatOnlyLingersMakesRoomForANewOne) {
  http::Options o;
  o.maxConnections = 4;
  o.maxBodyReaders = 1;
  o.drainTime = 20s;  // refused clients that never close would hold their slots that long
  Fixture f(o);
  RawConn reader(f.port);
  ASSERT_TRUE(reader.send(bigHead(2 << 20) + "x"));
  ASSERT_TRUE(waitFor([&] { return f.server->bodyReaderCount() == 1; }));
  std::vector<std::unique_ptr<RawConn>> refused;
  for (int i = 0; i < 3; ++i) {
    refused.push_back(std::make_unique<RawConn>(f.port));
    ASSERT_TRUE(refused.back()->send(bigHead(2 << 20) + "x"));
    auto r = refused.back()->read(5s);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 503) << i;
    EXPECT_EQ(refused.back()->waitEnd(5s), RawConn::End::Eof) << i;  // the server's half is closed
  }
  EXPECT_EQ(f.server->connectionCount(), 4u);
  // Every slot is taken, three of them only draining: a new request is served all the same.
  for (int i = 0; i < 3; ++i) {
    auto r = rawRequest(f.port, "GET", "/echo?n=" + std::to_string(i));
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }
  EXPECT_EQ(f.server->bodyReaderCount(), 1u);  // the body being read was not the one to go
}

TEST(HttpServer, BodyBuffersGrowWithTheBytesThatArriveNotWithTheAnnouncedLength) {
  Fixture f;
  constexpr int kConns = 64;
  const long before = residentKiB();
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(std::make_unique<RawConn>(f.port));
    ASSERT_TRUE(conns.back()->send(bigHead(2 << 20) + std::string(10, 'x')));
  }
  ASSERT_TRUE(waitFor([&] { return f.server->bodyReaderCount() == kConns; }));
  const long after = residentKiB();
  // Buffers at the announced size would be 64 x 2 MiB = 128 MiB.
  EXPECT_LT(after - before, 16 * 1024) << "KiB before " << before << ", after " << after;
}

TEST(HttpServer, ShutdownLetsARequestInProgressFinish) {
  http::Options o;
  Fixture f(o, 400ms);
  RawConn idle(f.port);
  ASSERT_TRUE(idle.send(requestText("GET", "/echo")));
  ASSERT_TRUE(idle.read());
  RawConn busy(f.port);
  ASSERT_TRUE(busy.send(requestText("POST", "/slow", "x")));
  for (int i = 0; i < 200 && f.slowCalls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.slowCalls.load(), 1);
  f.server->shutdown();
  // Idle connections go at once; the request in progress gets its answer, then a close.
  EXPECT_EQ(idle.waitEnd(1s), RawConn::End::Eof);
  auto r = busy.read(3s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "slow done\n");
  EXPECT_EQ(busy.waitEnd(3s), RawConn::End::Eof);
  f.server->wait();
  EXPECT_THROW(RawConn(f.port), std::runtime_error);  // no longer accepting
}

TEST(HttpServer, ShutdownClosesWhatRunsPastTheGracePeriod) {
  http::Options o;
  o.shutdownGrace = 200ms;
  Fixture f(o, 1500ms);
  RawConn busy(f.port);
  ASSERT_TRUE(busy.send(requestText("POST", "/slow", "x")));
  for (int i = 0; i < 200 && f.slowCalls.load() == 0; ++i) std::this_thread::sleep_for(5ms);
  auto t0 = std::chrono::steady_clock::now();
  f.server->shutdown();
  auto end = busy.waitEnd(3s);
  EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);
  EXPECT_TRUE(busy.pending().empty());
  f.server.reset();  // waits for the handler and every thread
}

TEST(HttpServer, ListenFailuresAreReported) {
  Fixture f;
  EXPECT_FALSE(http::Server::listen("127.0.0.1:" + std::to_string(f.port), {}));  // in use
  EXPECT_FALSE(http::Server::listen("no-port-here", {}));
  EXPECT_FALSE(http::Server::listen("256.1.1.1:80", {}));
  auto any = http::Server::listen(":0", {});
  ASSERT_TRUE(any);
  EXPECT_TRUE(rawRequest(any.value()->localPort(), "GET", "/x"));  // reachable over IPv4 loopback
}

}  // namespace
}  // namespace kiv::test
