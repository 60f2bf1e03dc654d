/*
 * Runs a function on a fresh thread inside its own network namespace, after the ip tool has
 * brought loopback up and made the given ranges local.
 */
#include "support/netns.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace kiv::test {

bool inPrivateNetwork(const std::vector<std::string>& ranges, const std::function<void()>& fn, std::string* why) {
  bool ok = false;
  std::thread t([&] {
    // Namespaces belong to the thread that unshares; the process's other threads stay out.
    if (::unshare(CLONE_NEWNET) != 0) {
      *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    std::string cmd = "ip link set lo up";
    // For "2001:db8::/32" this appends " && ip -6 route add local 2001:db8::/32 dev lo"; the &&
    // stops at the first failure.
    for (const auto& r : ranges)
      cmd += std::string(" && ip ") + (r.find(':') != std::string::npos ? "-6 " : "") + "route add local " + r + " dev lo";
    if (std::system(cmd.c_str()) != 0) {
      *why = "could not set up the private network: " + cmd;
      return;
    }
    ok = true;
    fn();
  });
  t.join();
  return ok;
}

}  // namespace kiv::test
