// The one HTTP client of the system (the hub client, the wallet's bridge client, tests):
// http:// and https:// URLs, an overall time limit per request, cancellation from the
// caller's context, TLS verified against the system's trusted roots with the host name
// checked, and reuse of idle connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace kiv {

struct HttpClientOptions {
  // Connection, headers and body together.
  std::chrono::milliseconds timeout{12000};
  // A PEM file of further CA certificates to trust beside the system's roots (tests).
  std::string extraCAFile;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;          // absolute http:// or https:// URL, used as given
  std::string contentType;  // sent when not empty
  std::string body;
  size_t bodyLimit = 1 << 20;  // longer answers are cut at this many bytes
  std::string userAgent;       // empty: kUserAgent
};

struct HttpResponse {
  int status = 0;     // 0 when no answer header arrived
  std::string contentType;  // of the answer, as sent
  std::string body;   // at most bodyLimit bytes
  bool cut = false;   // the answer was longer than bodyLimit
  Status err;         // transport or read failure; status may be set with it
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads its answer. Safe to call from several threads at once.
  // The request ends early when ctx ends (its error then names the context's end).
  HttpResponse send(const Context& ctx, const HttpRequest& req);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whether send() can use the URL at all; the error says why not (code BadUrl).
Status checkRequestURL(std::string_view url);

// The User-Agent of every request.
inline constexpr const char* kUserAgent = "kiv-node/1.3.0";

}  // namespace kiv
