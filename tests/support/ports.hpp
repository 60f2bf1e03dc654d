// A free TCP port on 127.0.0.1, for tests and benchmarks that start servers.
#pragma once

namespace kiv::test {

// Binds port 0 on loopback, reads the port the system chose and releases it again.
int freeLoopbackPort();

}  // namespace kiv::test
