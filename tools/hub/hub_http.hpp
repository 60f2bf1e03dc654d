// kiv-hub's HTTP(S) side: the hub's answers served by the network module's server, with
// the head layout and limits the hub's clients know.
#pragma once

#include <memory>
#include <string>

#include "core/error.hpp"
#include "hub.hpp"
#include "net/http_server.hpp"

namespace kiv::hub {

struct ServeOptions {
  std::string listen = "127.0.0.1:8080";  // an empty host means 0.0.0.0
  std::string tlsCert;  // PEM certificate chain; with tlsKey the server speaks HTTPS
  std::string tlsKey;
};

// Starts serving the hub (which must outlive the server). The error says what failed:
// the certificate or key, or the listen address.
Result<std::unique_ptr<http::Server>> serveHub(Hub& hub, const ServeOptions& opts);

// The head of every answer: the status line, then Server, Content-Type (and the answer's
// further fields), Connection (only to say close) and Content-Length.
std::string hubAnswerHead(const http::AnswerHead& a);

}  // namespace kiv::hub
