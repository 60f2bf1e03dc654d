// The live page of the bridge API, embedded in the program.
#pragma once

#include "net/http_server.hpp"

namespace kiv {

http::Response bridgePage();

}  // namespace kiv
