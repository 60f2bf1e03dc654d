// The hub stand-in's HTTP(S) server: one thread, one coroutine per connection, keep-alive.
#pragma once

#include <string>

#include "hub.hpp"

namespace kiv::hub {

struct ServerOptions {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;  // PEM certificate chain; with tlsKey the server speaks HTTPS
  std::string tlsKey;
};

// Serves until SIGINT or SIGTERM. Prints "kiv-hub listening on <url>" once bound.
// Returns the process exit status.
int runServer(Hub& hub, const ServerOptions& opts);

}  // namespace kiv::hub
