#include "driver/option_checks.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "core/json_write.hpp"
#include "core/text.hpp"
#include "net/host_port.hpp"
#include "net/http_client.hpp"

namespace kiv::driver {

namespace {

std::string quoted(std::string_view s) {
  std::string q;
  json::appendString(q, s);
  return q;
}

std::string invalid(const char* flag, std::string_view value, const std::string& why) {
  return "invalid value " + quoted(value) + " for flag -" + flag + ": " + why;
}

bool isHex64(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// --peers and --seeds entries are dialled as they are (an empty host is this machine); one
// that cannot be dialled only fails its own dial, so it gets a warning rather than a refusal.
void checkPeerList(const char* flag, const std::string& list, std::vector<std::string>& warnings) {
  for (const auto& entry : splitCSV(list)) {
    auto hp = splitHostPort(entry);
    std::optional<std::string> bad = hp ? portProblem(hp->port, false) : hostPortProblem(entry, false);
    if (bad)
      warnings.push_back("warning: -" + std::string(flag) + " entry " + quoted(entry) + " is not host:port (" + *bad +
                         "); it cannot be dialled");
  }
}

}  // namespace

OptionCheck checkOptions(const Options& o, const std::vector<std::string>& given) {
  OptionCheck r;
  auto was = [&](const char* name) { return std::find(given.begin(), given.end(), name) != given.end(); };
  auto refuse = [&](std::string msg) {
    if (!r.error) r.error = std::move(msg);
  };

  if (!o.genesisHash.empty() && !isHex64(o.genesisHash))
    refuse(invalid("genesis-hash", o.genesisHash, "a block hash is 64 hexadecimal digits"));
  if (o.finalityDepth < 0)
    refuse(invalid("finality-depth", std::to_string(o.finalityDepth), "a depth is 1 block or more"));
  if (!(o.minFee >= 0) || std::isinf(o.minFee)) {
    std::string v;
    json::appendDouble(v, o.minFee);
    refuse(invalid("min-fee", std::isnan(o.minFee) ? "NaN" : v, "a fee is 0 or more dravo"));
  }
  // A port out of range cannot be meant anywhere (the resolver would wrap 99999 to 34463).
  // Listen addresses may take port 0, a free port the system picks; an advertised address
  // is dialled by peers. An address that does not split into host and port is told where
  // it is used, as a listener that cannot be opened.
  auto checkPort = [&](const char* flag, const std::string& addr, bool listen) {
    if (auto hp = splitHostPort(addr))
      if (auto bad = portProblem(hp->port, listen)) refuse(invalid(flag, addr, *bad));
  };
  if (!o.hubCA.empty()) {
    // A CA bundle is a few hundred kilobytes at most; more is not read.
    std::ifstream in(o.hubCA, std::ios::binary);
    std::string pem;
    if (in) {
      pem.resize(1 << 20);
      in.read(pem.data(), std::streamsize(pem.size()));
      pem.resize(size_t(in.gcount()));
    }
    if (pem.empty()) refuse(invalid("hub-ca", o.hubCA, "the file cannot be read or is empty"));
    else if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
      refuse(invalid("hub-ca", o.hubCA, "the file holds no PEM certificate"));
  }
  if (was("listen") || o.isPublic) checkPort("listen", o.listen, true);
  if (!o.bridgeAPI.empty()) checkPort("bridge-api", o.bridgeAPI, true);
  if (!o.advertise.empty()) checkPort("advertise", o.advertise, false);

  if (o.finalityDepth == 0 && was("finality-depth"))
    r.warnings.push_back("warning: -finality-depth 0 is not a depth; the default depth of 6 blocks is used");
  if (o.threads <= 0 && was("threads"))
    r.warnings.push_back("warning: -threads " + std::to_string(o.threads) +
                         " is not a thread count; the configured or default count is used");
  if (was("listen") && !o.isPublic)
    r.warnings.push_back("warning: -listen " + quoted(o.listen) +
                         " has no effect without --public (the node accepts no peers)");
  // A hub URL the client cannot use fails every request: the miner would mine alone from
  // its second turn on.
  if (!o.noHub) {
    const bool fromHub = !trimSpace(o.hub).empty();
    const std::string_view url = trimSpace(fromHub ? o.hub : o.endpoint);
    if (!url.empty())
      if (Status st = checkRequestURL(url); !st.ok())
        r.warnings.push_back("warning: -" + std::string(fromHub ? "hub" : "endpoint") + " " + quoted(url) +
                             " is not a usable http:// or https:// URL (" + st.error().message() +
                             "); the miner will mine alone");
  }
  checkPeerList("peers", o.peers, r.warnings);
  checkPeerList("seeds", o.seeds, r.warnings);
  return r;
}

}  // namespace kiv::driver
