// host:port addresses as listeners and dialers write them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// Splits host:port (IPv6 hosts in brackets). nullopt when it cannot be split.
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view addr);
// Brackets a host that holds a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace kiv
