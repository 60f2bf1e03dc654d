// Answers that the HTTP server holds back before sending them: the wait, its bound, the
// requests that arrive meanwhile, and the end of the wait when the client goes away or
// the server stops.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "net/http_server.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// "/held?ms=N" answers "held N" after N ms; "/now" answers at once.
std::unique_ptr<http::Server> heldServer(http::Options opts = {}) {
  std::map<std::string, http::Route> routes;
  http::Route held;
  held.handler = [](const http::Request& r) {
    const std::string ms = r.query.substr(r.query.find('=') + 1);
    http::Response res{200, "", "held " + ms + "\n"};
    res.delay = std::chrono::milliseconds(std::stoll(ms));
    return res;
  };
  routes["/held"] = held;
  http::Route now;
  now.handler = [](const http::Request&) { return http::Response{200, "", "now\n"}; };
  routes["/now"] = now;
  auto s = http::Server::listen("127.0.0.1:0", routes, opts);
  if (!s) throw std::runtime_error(s.error().message());
  return std::move(s).value();
}

TEST(HeldAnswer, ComesAfterItsDelayAndPipelinedRequestsFollowInOrder) {
  auto server = heldServer();
  RawConn c(server->localPort());
  const auto t0 = Clock::now();
  // The second request arrives while the first answer is held back.
  ASSERT_TRUE(c.send(requestText("GET", "/held?ms=300") + requestText("GET", "/now")));
  ASSERT_TRUE(waitUntil([&] { return server->heldAnswerCount() == 1; }, 5s));
  auto first = c.read(10s);
  const auto took = Clock::now() - t0;
  auto second = c.read(10s);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "held 300\n");
  EXPECT_EQ(second->body, "now\n");
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(server->heldAnswerCount(), 0u);
  // The connection goes on as before.
  ASSERT_TRUE(c.send(requestText("GET", "/now")));
  auto third = c.read(10s);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "now\n");
}

TEST(HeldAnswer, ADelayPastTheBoundIsCutToIt) {
  http::Options o;
  o.maxReplyDelay = 200ms;
  auto server = heldServer(o);
  const auto t0 = Clock::now();
  auto r = rawRequest(server->localPort(), "GET", "/held?ms=3600000");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "held 3600000\n");
  EXPECT_GE(Clock::now() - t0, 200ms);
}

TEST(HeldAnswer, TheClientGoingAwayEndsTheWait) {
  auto server = heldServer();
  struct Case {
    const char* name;
    bool halfClose;  // shutdown(SHUT_WR) and keep reading, instead of closing
  } cases[] = {{"close", false}, {"half close", true}};
  for (const auto& k : cases) {
    auto c = std::make_unique<RawConn>(server->localPort());
    ASSERT_TRUE(c->send(requestText("GET", "/held?ms=600000")));
    ASSERT_TRUE(waitUntil([&] { return server->heldAnswerCount() == 1; }, 5s)) << k.name;
    if (k.halfClose) {
      c->shutdownWrite();
      // The server closes without an answer.
      EXPECT_EQ(c->waitEnd(10s), RawConn::End::Eof) << k.name;
    } else {
      c.reset();
    }
    EXPECT_TRUE(waitUntil([&] { return server->heldAnswerCount() == 0 && server->connectionCount() == 0; }, 10s))
        << k.name;
  }
}

TEST(HeldAnswer, StoppingTheServerDropsHeldAnswersAtOnce) {
  http::Options o;
  o.shutdownGrace = 60s;  // a held answer that counted as work would keep the server this long
  auto server = heldServer(o);
  RawConn held(server->localPort());
  ASSERT_TRUE(held.send(requestText("GET", "/held?ms=600000")));
  ASSERT_TRUE(waitUntil([&] { return server->heldAnswerCount() == 1; }, 5s));
  server->shutdown();
  auto waited = std::async(std::launch::async, [&] { server->wait(); });
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(held.waitEnd(5s), RawConn::End::Eof);
  EXPECT_TRUE(held.pending().empty());  // no answer came
  EXPECT_EQ(server->heldAnswerCount(), 0u);
}

}  // namespace
}  // namespace kiv::test
