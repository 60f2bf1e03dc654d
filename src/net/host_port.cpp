#include "net/host_port.hpp"

namespace kiv {

std::optional<HostPort> splitHostPort(std::string_view a) {
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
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

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace kiv
