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
// Why addr cannot be a listen address (host may be empty: every interface; port 0: one the
// system picks) or, with listen false, an address to dial (a host and a port of 1-65535):
// "missing port in address", "missing host in address" or "port N is outside 1-65535".
// nullopt when it can be used. A port is decimal digits only: the resolver would take
// 99999 as 34463.
std::optional<std::string> hostPortProblem(std::string_view addr, bool listen);
// The port part alone: "port N is outside 1-65535" (0-65535 for a listener), or nullopt.
std::optional<std::string> portProblem(std::string_view port, bool listen);
// Brackets a host that holds a colon (IPv6).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace kiv
