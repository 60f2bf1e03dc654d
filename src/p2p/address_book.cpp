#include "p2p/address_book.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

#include "core/text.hpp"
#include "net/host_port.hpp"
#include "p2p/slots.hpp"
#include "p2p/tables.hpp"

namespace kiv {

namespace aip = boost::asio::ip;

namespace {

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return false;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

bool validName(std::string_view h) {
  if (h.empty() || h.front() == '.' || h.front() == '-') return false;
  for (char c : h)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return h.find("..") == std::string_view::npos;
}

// The address of an IP literal host, IPv4 in IPv6 form as IPv4.
std::optional<aip::address> literal(const std::string& host) {
  if (host.find('%') != std::string::npos) return std::nullopt;  // zones name local links
  boost::system::error_code ec;
  auto a = aip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = aip::make_address_v4(aip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool validPeerAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp || !validPort(hp->port)) return false;
  bool bracketed = !addr.empty() && addr.front() == '[';
  auto ip = literal(hp->host);
  if (bracketed) return ip && hp->host.find(':') != std::string::npos;
  return ip.has_value() || validName(hp->host);
}

std::string canonicalAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return std::string(addr);
  if (auto ip = literal(hp->host)) return joinHostPort(ip->to_string(), hp->port);
  std::string h = hp->host;
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return joinHostPort(h, hp->port);
}

bool localOnlyAddr(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return false;
  if (auto ip = literal(hp->host)) return ip->is_loopback() || ip->is_unspecified() || ip->is_multicast();
  std::string h = canonicalAddr(addr);
  h = h.substr(0, h.rfind(':'));
  return h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"));
}

std::string dialGroup(std::string_view addr) {
  auto hp = splitHostPort(addr);
  if (!hp) return {};
  auto ip = literal(hp->host);
  if (!ip || ip->is_loopback() || ip->is_unspecified() || privateAddress(*ip)) return {};
  return addressGroup(ip->to_string());
}

bool AddrBook::record(const std::string& addr, WallTime now) {
  auto it = m_.find(addr);
  if (it != m_.end()) {
    it->second.recorded = now;
    return true;
  }
  if (m_.size() >= cap_) return false;
  m_[addr].recorded = now;
  return true;
}

void AddrBook::pin(const std::string& addr, WallTime now) {
  auto it = m_.find(addr);
  if (it == m_.end()) it = m_.emplace(addr, AddrEntry{}).first;  // pinned ones never wait for room
  if (!it->second.source.empty()) {
    --perSource_[it->second.source];
    it->second.source.clear();
  }
  it->second.recorded = now;
  it->second.pinned = true;
}

void AddrBook::markTried(const std::string& addr, WallTime now) {
  auto it = m_.find(addr);
  if (it == m_.end()) it = m_.emplace(addr, AddrEntry{}).first;
  it->second.recorded = now;
  it->second.good = true;
}

void AddrBook::markAnchor(const std::string& addr, WallTime now) {
  markTried(addr, now);
  m_[addr].anchor = true;
}

std::vector<std::string> AddrBook::tried(size_t n) const {
  std::vector<std::string> out;
  for (int anchors = 1; anchors >= 0; --anchors)
    for (const auto& [addr, e] : m_)
      if (out.size() < n && e.good && e.anchor == (anchors == 1)) out.push_back(addr);
  return out;
}

bool AddrBook::learn(const std::string& addr, std::string_view sourceIP, WallTime now) {
  if (m_.count(addr) || m_.size() >= cap_ || !validPeerAddr(addr)) return false;
  if (!isLoopbackIP(sourceIP) && localOnlyAddr(addr)) return false;
  std::string src = addressGroup(sourceIP);
  auto& n = perSource_[src];
  if (n >= sourceShare()) return false;
  ++n;
  auto& e = m_[addr];
  e.recorded = now;
  e.source = std::move(src);
  return true;
}

void AddrBook::erase(std::unordered_map<std::string, AddrEntry>::iterator it) {
  if (!it->second.source.empty()) {
    auto s = perSource_.find(it->second.source);
    if (s != perSource_.end() && --s->second == 0) perSource_.erase(s);
  }
  m_.erase(it);
}

std::vector<std::string> AddrBook::pickDials(size_t n, Steady now, const std::function<bool(const std::string&)>& skip,
                                             std::mt19937_64& rng,
                                             const std::unordered_set<std::string>& groupsTaken) const {
  std::vector<std::string> pinned, anchors, good, fresh;
  for (const auto& [addr, e] : m_) {
    if (e.retryAt > now || addr.empty() || skip(addr)) continue;
    (e.pinned ? pinned : e.anchor ? anchors : e.good ? good : fresh).push_back(addr);
  }
  for (auto* v : {&pinned, &anchors, &good, &fresh}) std::shuffle(v->begin(), v->end(), rng);
  std::vector<std::string> out;
  for (size_t i = 0; i < pinned.size() && out.size() < n; ++i) out.push_back(std::move(pinned[i]));
  std::unordered_set<std::string> groups = groupsTaken;
  // False when the address's group has an outbound peer or a pick already.
  auto take = [&](std::string& a) {
    std::string g = dialGroup(a);
    if (!g.empty() && !groups.insert(std::move(g)).second) return false;
    out.push_back(std::move(a));
    return true;
  };
  for (size_t i = 0; i < anchors.size() && out.size() < n; ++i) take(anchors[i]);
  for (size_t g = 0, f = 0; out.size() < n && (g < good.size() || f < fresh.size());) {
    for (int k = 0; k < 2 && out.size() < n && g < good.size();)
      if (take(good[g++])) ++k;
    while (out.size() < n && f < fresh.size())
      if (take(fresh[f++])) break;
  }
  return out;
}

void AddrBook::dialFailed(const std::string& addr, Steady now, const DialBackoff& b, bool answered) {
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  auto& e = it->second;
  ++e.failures;
  if (!e.pinned && e.failures >= (e.good ? kForgetGood : kForgetFresh)) {
    erase(it);
    return;
  }
  auto cap = !e.pinned ? b.cap : answered ? b.capPinnedAnswered : b.capPinned;
  auto wait = b.base;
  for (int i = 1; i < e.failures && wait < cap; ++i) wait *= 2;
  e.retryAt = now + std::min(wait, cap);
}

void AddrBook::connectionLasted(const std::string& addr) {
  auto it = m_.find(addr);
  if (it == m_.end()) return;
  it->second.good = true;
  it->second.failures = 0;
  it->second.retryAt = {};
}

}  // namespace kiv
