// The HTTP server speaking TLS, against the project's HTTP client verifying a test CA's
// certificate: routes, keep-alive, body limits, the handshake deadline, held answers and
// their end when the client gives up.
#include <gtest/gtest.h>

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "net/http_client.hpp"
#include "net/http_server.hpp"
#include "support/raw_client.hpp"
#include "support/tempdir.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;
namespace ssl = boost::asio::ssl;

// A real TLS handshake and HTTP exchange run inside the test process: start() makes a server from
// a freshly made certificate, and send() reaches it through a client given the matching CA file.
// The one route answers with the method, path, query and body length its handler saw, so a test
// can read from the answer what got through the server. A query of the form hold=N delays that
// answer by N milliseconds. One client lasts for a whole test, which lets kept connections show up
// in the server's connection count.
class HttpServerTLS : public ::testing::Test {
 protected:
  TempDir dir;
  // The order of these members matters: the files are made inside dir, and client further down is
  // built from pki.caFile.
  TestPKI pki = makeTestPKI(dir.path(), "srv", "DNS:localhost,IP:127.0.0.1");

  // The options come by value, so a test sets only its time-outs and this adds the TLS context.
  // Port 0 lets the system pick a free port, and a failed listen throws, which fails the test
  // before any request is sent.
  std::unique_ptr<http::Server> start(http::Options o = {}) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->use_certificate_chain_file(pki.certFile);
    ctx->use_private_key_file(pki.keyFile, ssl::context::pem);
    o.tls = ctx;
    std::map<std::string, http::Route> routes;
    http::Route echo;
    echo.bodyLimit = 100;
    echo.handler = [](const http::Request& r) {
      http::Response res{200, "application/json",
                         r.method + " " + r.path + " q=" + r.query + " len=" + std::to_string(r.body.size()) +
                             (r.bodyOverLimit ? " over" : "") + "\n"};
      // For "hold=200", substr(5) leaves "200", a delay of 200 ms. The rest of the query must be a
      // number, as stoll throws otherwise.
      if (r.query.rfind("hold=", 0) == 0) res.delay = std::chrono::milliseconds(std::stoll(r.query.substr(5)));
      return res;
    };
    routes["/echo"] = echo;
    auto s = http::Server::listen("127.0.0.1:0", routes, o);
    if (!s) throw std::runtime_error(s.error().message());
    return std::move(s).value();
  }

  HttpClient client{HttpClientOptions{std::chrono::milliseconds(10000), pki.caFile}};

  // The URL says localhost because that is one of the names in the certificate. The default
  // context is made anew at each call, so each request has its own ten seconds.
  HttpResponse send(const http::Server& s, const std::string& method, const std::string& target,
                    const std::string& body = "", Context ctx = Context().withTimeout(10s)) {
    HttpRequest rq;
    rq.method = method;
    rq.url = "https://localhost:" + std::to_string(s.localPort()) + target;
    rq.body = body;
    return client.send(ctx, rq);
  }
};

// The case over the limit has to stay last, since its answer ends the connection that the earlier
// cases share. Of its 5000 bytes the handler gets 100, plus the over-limit mark.
TEST_F(HttpServerTLS, ServesRoutesOverOneKeptConnectionWithTheUsualBodyRules) {
  auto s = start();
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* answer;
    bool kept;  // the connection stays open after the answer
  } cases[] = {
      {"GET", "/echo?a=1", "", 200, "GET /echo q=a=1 len=0\n", true},
      {"POST", "/echo", std::string(100, 'x'), 200, "POST /echo q= len=100\n", true},
      {"GET", "/elsewhere", "", 404, "404 page not found\n", true},
      {"POST", "/echo", std::string(5000, 'y'), 200, "POST /echo q= len=100 over\n", false},
  };
  for (const auto& k : cases) {
    auto r = send(*s, k.method, k.target, k.body);
    ASSERT_TRUE(r.err.ok()) << k.target << ": " << r.err.error().message();
    EXPECT_EQ(r.status, k.status) << k.target;
    EXPECT_EQ(r.body, k.answer) << k.target;
    if (k.kept) {
      EXPECT_EQ(s->connectionCount(), 1u) << k.target;  // one connection for all of them
    } else {
      // The client can have the whole answer before the server has dropped the connection, hence a
      // wait and not a direct check.
      EXPECT_TRUE(waitUntil([&] { return s->connectionCount() == 0; }, 10s)) << k.target;
    }
  }
}

TEST_F(HttpServerTLS, PlainTextAndSilentClientsAreClosed) {
  http::Options o;
  o.readHeaderTimeout = 300ms;  // also bounds the handshake
  auto s = start(o);
  {
    RawConn plain(s->localPort());  // HTTP without TLS: no answer, a close
    ASSERT_TRUE(plain.send(requestText("GET", "/echo")));
    auto end = plain.waitEnd(10s);
    // Data is accepted too, because a TLS server may send an alert before it closes. The next
    // check makes sure that those bytes are no HTTP answer.
    EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset || end == RawConn::End::Data);
    EXPECT_EQ(plain.pending().find("HTTP/1.1"), std::string::npos);
  }
  {
    RawConn silent(s->localPort());  // never starts the handshake
    auto end = silent.waitEnd(10s);
    EXPECT_TRUE(end == RawConn::End::Eof || end == RawConn::End::Reset);
  }
  EXPECT_TRUE(waitUntil([&] { return s->connectionCount() == 0; }, 10s));
  // The server still serves.
  auto r = send(*s, "GET", "/echo?after=1");
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  EXPECT_EQ(r.body, "GET /echo q=after=1 len=0\n");
}

TEST_F(HttpServerTLS, HeldAnswersComeAndEndWhenTheClientGivesUp) {
  auto s = start();
  auto r = send(*s, "GET", "/echo?hold=200");
  ASSERT_TRUE(r.err.ok()) << r.err.error().message();
  EXPECT_EQ(r.body, "GET /echo q=hold=200 len=0\n");

  // A client that stops waiting closes its connection; the server ends the wait with it.
  auto gaveUp = send(*s, "GET", "/echo?hold=600000", "", Context().withTimeout(500ms));
  EXPECT_FALSE(gaveUp.err.ok());
  // The hold is 600000 ms, ten minutes, so both counts can reach zero within 10 s only if the
  // client's leaving ended the wait.
  EXPECT_TRUE(waitUntil([&] { return s->heldAnswerCount() == 0 && s->connectionCount() == 0; }, 10s))
      << "held " << s->heldAnswerCount() << ", connections " << s->connectionCount();
}

}  // namespace
}  // namespace kiv::test
