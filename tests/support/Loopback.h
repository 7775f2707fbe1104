// Loopback ports for the servers that tests and fuzz targets start or miss.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace kelm::test {

// A loopback port that nothing of the socket type Type (SOCK_STREAM,
// SOCK_DGRAM) is bound to at this moment. Throws std::runtime_error when the
// system gives none.
uint16_t FreeLoopbackPort(int Type = SOCK_STREAM);

// 127.0.0.1:Port.
sockaddr_in LoopbackAddress(uint16_t Port);

// True when something accepts a TCP connection on 127.0.0.1:Port.
bool LoopbackAccepts(uint16_t Port);

} // namespace kelm::test
