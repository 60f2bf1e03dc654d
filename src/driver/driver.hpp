// kiv-node from the command line to the exit status: the start-up, the seed-only or
// miner run, and the orderly shutdown.
#pragma once

namespace kiv::driver {

// Returns the exit status: 0 after --version, help or an orderly stop; 1 for start-up
// failures; 2 for a bad command line. Some failures after the node started end the
// process at once with status 1.
int runNode(int argc, char** argv);

}  // namespace kiv::driver
