// A private network for tests where source addresses matter: a thread of its own in a new
// network namespace, with loopback up and every address of the given ranges local to it
// (so a test can listen on 10.77.0.1 and connect from 10.66.1.5). Needs root (CI runs as
// root); threads and sockets made from that thread stay in the namespace.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kiv::test {

// Runs fn inside the private network and waits for it. false and *why when the network
// cannot be made (not root, no `ip`). ranges: e.g. "10.0.0.0/8", "2001:db8::/32".
bool inPrivateNetwork(const std::vector<std::string>& ranges, const std::function<void()>& fn, std::string* why);

}  // namespace kiv::test
