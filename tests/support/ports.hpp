// Loopback TCP ports for tests and benchmarks that start servers.
#pragma once

namespace kiv::test {

// A port on 127.0.0.1 that stays reserved for the life of the calling process: a socket
// bound to it with SO_REUSEADDR is kept open but never listens. Nothing else can take the
// port by binding port 0 (or use it as the local end of an outgoing connection), a
// connection to it is refused while no server listens, and a server that binds it with
// SO_REUSEADDR (as every listener of this project does) takes it over and may be stopped
// and started again on it. 0 when no socket could be bound.
int freeLoopbackPort();

// Reserves this port the same way when nothing holds it (no socket bound to it at all, a
// reservation included); false when something does.
bool reserveLoopbackPort(int port);

}  // namespace kiv::test
