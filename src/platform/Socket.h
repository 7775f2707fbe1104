// The system's TCP sockets as the portable parts of the platform layer use
// them (the connection probe); each system's file implements them. Not for
// use outside src/platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Network.h"

namespace kelm {

using TDeadlineClock = std::chrono::steady_clock;

// Milliseconds left until Deadline: 0 once it has passed, and at most 2^30
// (about 12 days), which every system's wait takes.
int RemainingMs(TDeadlineClock::time_point Deadline) noexcept;

// The socket type of a TCP stream, as TSocketAddress and the lookups take it.
int StreamSocketType() noexcept;

// The numeric host of Address ("192.0.2.7", "2001:db8::1"); empty when the
// system cannot give it.
std::string NumericHost(const TSocketAddress &Address);

// One non-blocking socket of the system's, closed when the object goes. The
// handle is kept as its bits: a descriptor on POSIX, a SOCKET on Windows.
class TSocket {
public:
    TSocket() noexcept = default;
    ~TSocket() { Close(); }
    TSocket(TSocket &&Other) noexcept : FHandle(Other.FHandle) { Other.FHandle = Invalid; }
    TSocket &operator=(TSocket &&Other) noexcept;
    TSocket(const TSocket &) = delete;
    TSocket &operator=(const TSocket &) = delete;

    enum class TConnect { Connected, Connecting, Failed };
    // Opens a socket for Address and starts connecting it without waiting.
    TConnect StartConnect(const TSocketAddress &Address) noexcept;
    // For a socket whose connection attempt has finished (WaitForConnection
    // said so): true when it is connected.
    bool Connected() const noexcept;
    void Close() noexcept;

private:
    friend int WaitForConnection(const std::vector<const TSocket *> &Sockets,
                                 TDeadlineClock::time_point Deadline) noexcept;
    static constexpr intptr_t Invalid = -1;
    intptr_t FHandle = Invalid;
};

// Waits until the connection attempt of one of Sockets (each of them
// Connecting) has finished, connected or failed, or Deadline has passed.
// The index of a finished one, or -1 at the deadline (or for no sockets).
int WaitForConnection(const std::vector<const TSocket *> &Sockets, TDeadlineClock::time_point Deadline) noexcept;

} // namespace kelm
