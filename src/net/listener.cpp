/*
 * Walks the candidate endpoints with one acceptor. A single error code gates each step, so the
 * first failure skips the rest for that candidate.
 */
#include "net/listener.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include "net/asio_names.hpp"

namespace kiv::net {

using namespace names;

Status listenOnFirst(tcp::acceptor& acc, const std::vector<tcp::endpoint>& candidates, bool dualStack) {
  Error last("no address to listen on");
  for (const auto& ep : candidates) {
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (!ec && dualStack && ep.address().is_v6() && ep.address().is_unspecified()) {
      // The option must come before bind; if the system refuses it, the listener carries on.
      error_code ignore;
      acc.set_option(asio::ip::v6_only(false), ignore);
    }
    if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) return {};
    last = Error(ec.message());
    // An acceptor that is still open could not be opened for the next candidate.
    error_code ignore;
    acc.close(ignore);
  }
  return last;
}

}  // namespace kiv::net
