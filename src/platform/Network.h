// Name resolution and TCP connections that wait no longer than they are told.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kelm {

// Makes the system's sockets usable by the library this code is part of:
// on Windows, Winsock is started once and never cleaned up (WSACleanup is
// not allowed under the loader lock, and the count it would drop is this
// library's alone); nothing to do on POSIX. False when they cannot be. Any
// thread.
bool SocketsStarted() noexcept;

enum class TLookupResult { Found, Failed, TimedOut };

// One resolved address, as the system's socket calls take it.
struct TSocketAddress {
    int Family = 0;
    int SocketType = 0;
    int Protocol = 0;
    std::vector<unsigned char> Address; // the sockaddr's bytes
};

// Resolves Host and Port (a number or a service name) for SocketType
// (SOCK_STREAM or SOCK_DGRAM), waiting at most Timeout; a lookup that is not
// done by then is given up, and nothing of it runs on. TimedOut also when
// the name service did not answer in its own time. Any thread.
TLookupResult LookupAddresses(const std::string &Host, const std::string &Port, int SocketType,
                              std::chrono::milliseconds Timeout, std::vector<TSocketAddress> &Addresses);

enum class TProbeResult { Accepted, Failed, TimedOut };

// Whether a TCP server at Host:Port takes a connection within Timeout, name
// resolution included; the connection is closed again at once. Failed when
// the name does not resolve or every address refuses or is unreachable.
// Any thread.
TProbeResult ProbeTcpServer(const std::string &Host, const std::string &Port, std::chrono::milliseconds Timeout);

} // namespace kelm
