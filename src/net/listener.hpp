// Opening a TCP listener: the one place where the system binds and listens.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <vector>

#include "core/error.hpp"

namespace kiv::net {

// Opens, binds (with SO_REUSEADDR) and listens on the first candidate that works; the IPv6
// wildcard also takes IPv4 where the system allows it when dualStack is set. On failure
// the acceptor is left closed and the error is the system's message for the last candidate
// ("no address to listen on" when there was none).
Status listenOnFirst(boost::asio::ip::tcp::acceptor& acc, const std::vector<boost::asio::ip::tcp::endpoint>& candidates,
                     bool dualStack);

}  // namespace kiv::net
