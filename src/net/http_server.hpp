// A small HTTP/1.1 server for the local bridge API and kiv-hub: exact-path and prefix routes,
// keep-alive with pipelined requests answered in order, a read-header time-out, a bound on
// concurrent connections (when it is reached, a connection that only drains or the one idle
// longest makes room for the newcomer), bounded request bodies read into buffers that grow with the
// bytes that arrive, a minimum body rate, a bound on the connections reading bodies at
// once (the rest of the connection slots stay free for requests without a body), answers
// held back for a bounded time, optional TLS, and graceful shutdown. It runs on threads of
// its own so that its answers stay fast while the miner keeps every core busy.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kiv {
class NodeWork;
}

namespace kiv::http {

struct Request {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the request target as sent
  std::string path;    // target without the query
  std::string query;   // raw text after the first '?', without it
  std::string body;    // at most the route's body limit bytes (empty when not read)
  bool bodyOverLimit = false;  // the client sent more than the limit
};

struct Response {
  int status = 200;
  std::string contentType;  // empty: kDefaultContentType
  std::string body;
  // Further header fields, written after Content-Type in this order. Names and values are
  // the handler's own constants and figures: no CR or LF, no Content-Length or Connection.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // Held back this long (at most Options::maxReplyDelay) before it is sent. The connection
  // is read meanwhile (what the client sends is kept for the next request): when the
  // client ends its side or the server stops, the answer is dropped and the connection
  // closed at once.
  std::chrono::milliseconds delay{0};
};

// The Content-Type of answers that do not set one.
inline constexpr const char* kDefaultContentType = "text/plain; charset=utf-8";

inline const std::vector<std::pair<std::string, std::string>> kNoFields;

// What the head of an answer says, for a server that lays its heads out its own way.
struct AnswerHead {
  int status = 200;
  std::string_view contentType;
  size_t length = 0;
  bool close = false;   // the connection ends after this answer
  bool http10 = false;  // the request was HTTP/1.0
  const std::vector<std::pair<std::string, std::string>>& fields = kNoFields;  // Response::headers
};

// "OK", "Not Found", ...: the reason phrase of a status ("Unknown" for one not listed).
std::string_view reasonPhrase(int status);
// Appends "\r\n<name>: <value>" for each of the answer's further fields.
void appendFields(std::string& head, const AnswerHead& a);
// The status line, Content-Type, the response's further fields, Content-Length and
// Connection (when the connection closes, or stays open for an HTTP/1.0 client), then the
// empty line.
std::string plainAnswerHead(const AnswerHead& h);

struct Route {
  // The body is read (through bodyLimit bytes) only for this method; for any other method
  // the handler gets an empty body and the server discards what was sent.
  std::string bodyMethod = "POST";
  size_t bodyLimit = 0;
  // Run the handler on the worker pool instead of the I/O threads (for handlers that may
  // block or take long: chain appends, relays, large pages), so that the quick routes
  // stay quick.
  bool blocking = false;
  std::function<Response(const Request&)> handler;
};

struct Options {
  std::chrono::milliseconds readHeaderTimeout{5000};  // also bounds an idle keep-alive connection
  std::chrono::milliseconds bodyTimeout{30000};       // reading one request body
  // After bodyGrace a body must have come at minBodyRate bytes a second on average since
  // its start, or the connection is closed.
  std::chrono::milliseconds bodyGrace{5000};
  size_t minBodyRate = 16384;
  // Connections reading a request body at once; a further request with a body to read
  // gets 503 and the connection is closed.
  size_t maxBodyReaders = 64;
  std::chrono::milliseconds writeTimeout{30000};      // writing one answer
  std::chrono::milliseconds shutdownGrace{2000};      // requests in progress at shutdown
  std::chrono::milliseconds drainTime{1000};          // discarding unread input before a close
  size_t drainBytes = 4 << 20;                        // at most this much is discarded
  size_t unreadBodyDiscard = 256 << 10;               // larger unread bodies end the connection
  size_t maxConnections = 256;  // beyond: the longest idle goes, or the newcomer when all are busy
  size_t headerLimit = 1 << 20;
  int ioThreads = 2;
  int workerThreads = 2;
  std::chrono::milliseconds maxReplyDelay{60000};  // longer Response::delay is cut to this
  // Set: every connection speaks TLS with this context first (its handshake is bounded by
  // readHeaderTimeout); the limits, deadlines and body rules stay the same.
  std::shared_ptr<boost::asio::ssl::context> tls;
  // Lays out the head of every answer, the server's own ones (400, 431, 503) included;
  // empty: plainAnswerHead.
  std::function<std::string(const AnswerHead&)> answerHead;
  // Noted as each request arrives (the miner makes way while requests keep coming); none:
  // nothing is noted. It must outlive the server.
  NodeWork* work = nullptr;
};

class Server {
 public:
  // Binds addr ("host:port", ":port", "[v6]:port"; host names resolve) and starts serving
  // on threads of its own. The routes are exact paths, or a first segment and "*" ("/tx/*")
  // for every longer path under it ("/tx/ab", not "/tx/"); the route "*", when there is one,
  // answers every path without a route of its own; any other path gets 404.
  static Result<std::unique_ptr<Server>> listen(const std::string& addr, std::map<std::string, Route> routes,
                                                Options opts = {});
  ~Server();  // shuts down (if not done yet) and waits for every thread

  // Graceful shutdown: stop accepting, close idle connections, give requests in progress
  // shutdownGrace to finish, then close the rest. Returns at once; any thread may call it.
  void shutdown();
  // Waits until every connection is gone after shutdown.
  void wait();

  std::string localAddr() const;  // the bound "host:port"
  unsigned short localPort() const;
  bool loopbackOnly() const;  // bound to a loopback address (not every interface, not another)
  size_t connectionCount() const;
  size_t bodyReaderCount() const;  // connections reading a request body now
  size_t heldAnswerCount() const;  // answers held back now

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kiv::http
