// kiv-hostile siege: what one hostile host can try against a public node without getting
// banned, each attack with a verdict, against real kiv-node processes in a private network
// namespace of their own (so that source addresses are routable and nothing leaves it).
#pragma once

#include <string>

namespace kiv::hostile {

// Runs every attack (or the one named) and prints a PASS or FAIL line for each; 1 when one
// failed, 2 when the private network or the nodes could not be set up. Needs root.
int siege(const std::string& nodeBinary, const std::string& only);

}  // namespace kiv::hostile
