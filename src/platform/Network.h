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

// This machine's host name, empty when the system cannot tell.
std::string LocalHostName();

enum class TLookupResult { Found, Failed, TimedOut };

// The address families a lookup may give: both, or the one the caller's
// peer is restricted to.
enum class TAddressFamily { Any, IPv4, IPv6 };

// One resolved address, as the system's socket calls take it.
struct TSocketAddress {
    int Family = 0;
    int SocketType = 0;
    int Protocol = 0;
    std::vector<unsigned char> Address; // the sockaddr's bytes
};

// Resolves Host and Port (a number or a service name) for SocketType
// (SOCK_STREAM or SOCK_DGRAM) and Family, waiting at most Timeout; a lookup
// that is not done by then is given up (on POSIX nothing of it runs on; on
// Windows it ends in a helper thread of its own). TimedOut also when the
// name service did not answer in its own time. Any thread.
TLookupResult LookupAddresses(const std::string &Host, const std::string &Port, int SocketType,
                              std::chrono::milliseconds Timeout, std::vector<TSocketAddress> &Addresses,
                              TAddressFamily Family = TAddressFamily::Any);

enum class TProbeResult { Accepted, Failed, TimedOut };

struct TProbe {
    TProbeResult Result = TProbeResult::Failed;
    std::string Host; // Accepted: the numeric address that took the connection
};

// The time by which a probe starts each address after the one before while
// that one is still connecting (RFC 8305's connection attempt delay).
inline constexpr std::chrono::milliseconds ProbeStagger{250};

// Whether a TCP server at Host:Port takes a connection within Timeout, name
// resolution included, and at which address. The name is looked up once;
// its addresses are tried in their order, each started ProbeStagger after
// the one before (at once when that one has failed), side by side, so that
// an address that drops connection attempts holds the others up by no more
// than that; the first connection made wins, and every connection is closed
// again. Failed when the name does not resolve or every address refuses or
// is unreachable; TimedOut when the lookup or an attempt was still running
// at the deadline. Any thread.
TProbe ProbeTcpServer(const std::string &Host, const std::string &Port, TAddressFamily Family,
                      std::chrono::milliseconds Timeout);

} // namespace kelm
