/*
 * Splits, checks and joins host:port strings. hostPortProblem splits the address first, then
 * checks the host, and leaves the port to portProblem, which can also be called alone. Problems
 * come back as message text, with nullopt meaning the address is usable. Splitting does not
 * validate: an empty host or port passes through it and is judged afterwards.
 */
#include "net/host_port.hpp"

namespace kiv {

std::optional<HostPort> splitHostPort(std::string_view a) {
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" and "[::1]80" both fail, while
    // "[::1]:" yields an empty port.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return std::nullopt;
    std::string_view host = a.substr(1, close - 1);
    std::string_view port = a.substr(close + 2);
    if (port.find(':') != std::string_view::npos || port.find(']') != std::string_view::npos) return std::nullopt;
    return HostPort{std::string(host), std::string(port)};
  }
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = a.substr(0, colon);
  if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
      host.find(']') != std::string_view::npos)
    return std::nullopt;  // too many colons: an IPv6 address must be in brackets
  return HostPort{std::string(host), std::string(a.substr(colon + 1))};
}

std::optional<std::string> hostPortProblem(std::string_view addr, bool listen) {
  auto hp = splitHostPort(addr);
  if (!hp) {
    // A bare number is a port without its host, not an address without a port.
    bool digits = !addr.empty() && addr.find_first_not_of("0123456789") == std::string_view::npos;
    return digits ? "missing host in address" : "missing port in address";
  }
  if (!listen && hp->host.empty()) return "missing host in address";
  return portProblem(hp->port, listen);
}

std::optional<std::string> portProblem(std::string_view port, bool listen) {
  if (port.empty()) return "missing port in address";
  // The five-character limit keeps std::stoul from overflowing, and the digit test keeps it from
  // throwing on text. It also turns away "000080".
  bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
  unsigned long n = digits ? std::stoul(std::string(port)) : 0;
  if (!digits || n > 65535 || (!listen && n == 0))
    return "port " + std::string(port) + " is outside " + (listen ? "0-65535" : "1-65535");
  return std::nullopt;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  // Expects a host without brackets: "::1" and "80" give "[::1]:80", which splitHostPort takes
  // apart again.
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace kiv
