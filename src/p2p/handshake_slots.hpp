// The slots of accepted connections that have not finished their hello: bounded in all
// and per routable source host (an IPv4 address, an IPv6 /64, the block one host is
// given), so that one host cannot hold every slot. Loopback sources count only in the
// total, as they are exempt from address bans.
#pragma once

#include <mutex>
#include <string>
#include <unordered_map>

namespace kiv {

class HandshakeSlots {
 public:
  HandshakeSlots(int total, int perAddr) : total_(total), perAddr_(perAddr) {}
  // Takes a slot for a connection from ip; false when none is free for it.
  bool take(const std::string& ip);
  // Gives back a slot taken for ip.
  void release(const std::string& ip);
  int inProgress() const;
  // Slots held by the host of ip.
  int fromAddr(const std::string& ip) const;

 private:
  mutable std::mutex mu_;
  const int total_;
  const int perAddr_;
  int used_ = 0;
  std::unordered_map<std::string, int> byAddr_;  // routable source hosts with a slot
};

}  // namespace kiv
