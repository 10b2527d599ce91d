// Ports that nothing uses at the moment, for servers started by tests.
#pragma once

namespace testsupport {

int freeTcpPort();
int freeUdpPort();
// Whether a server could listen on the TCP port on every interface now.
bool tcpPortFree(int port);

}  // namespace testsupport
