// A minimal blocking HTTP/1.1 client for the bridge API on the local machine.
#pragma once

#include <string>

#include "core/error.hpp"

namespace kiv::wallet {

struct HttpAnswer {
  int status = 0;
  std::string contentType;
  std::string body;
};

// One request to baseURL ("http://host[:port][/prefix]") + path; the whole exchange,
// connect included, is bounded by timeoutMs. Answers larger than 8 MiB are refused.
Result<HttpAnswer> httpRequest(const std::string& method, const std::string& baseURL, const std::string& path,
                               const std::string& body, int timeoutMs);

}  // namespace kiv::wallet
