// The socket calls of the syslog client, one implementation per system
// (SyslogSocket_posix.cpp, SyslogSocket_win32.cpp): every socket here is
// non-blocking, and no call waits beyond the deadline it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Network.h"

namespace vantrel {

using TSocketClock = std::chrono::steady_clock;

// A socket of the system: a descriptor, or a Winsock SOCKET.
using TNativeSocket = std::intptr_t;
inline constexpr TNativeSocket NoSocket = -1;

// The socket type for the lookup of a TCP (Stream) or UDP server.
int SocketTypeFor(bool Stream) noexcept;

// A non-blocking socket connected to Address, or NoSocket. A TCP connection
// waits at most until Deadline; a UDP socket is only bound to the address.
// Child processes do not inherit it.
TNativeSocket ConnectBefore(const kelm::TSocketAddress &Address, TSocketClock::time_point Deadline);
void CloseSocket(TNativeSocket Socket) noexcept;

// Waits until Socket has room to send, or Deadline passes. True when there
// is room (an error on the socket counts as room: the next send reports it).
bool WaitWritable(TNativeSocket Socket, TSocketClock::time_point Deadline) noexcept;

enum class TSendError {
    None,
    WouldBlock, // no room now
    Refused,    // a datagram's port-unreachable report, or an earlier one's
    TooLarge,   // a datagram longer than the transport takes
    Broken,     // anything else: the socket is no longer usable
};
struct TSendResult {
    std::size_t Sent = 0; // bytes handed over; 0 unless Error is None
    TSendError Error = TSendError::None;
};
// Hands up to Size bytes to Socket without waiting.
TSendResult SendSome(TNativeSocket Socket, const char *Data, std::size_t Size) noexcept;

// Reads and discards whatever the peer sent. True when the peer has closed
// or reset the connection (or the socket failed), false while it is open.
bool PeerClosed(TNativeSocket Socket) noexcept;

// This machine's host name, empty when the system cannot tell.
std::string LocalHostName();
// The current process's id.
long CurrentProcessId() noexcept;

// A socket that is closed when destroyed. Not copyable, movable.
class TSocket {
public:
    TSocket() = default;
    explicit TSocket(TNativeSocket Socket) noexcept : FSocket(Socket) {}
    ~TSocket() { Close(); }
    TSocket(TSocket &&Other) noexcept : FSocket(Other.Release()) {}
    TSocket &operator=(TSocket &&Other) noexcept
    {
        if (this != &Other) {
            Close();
            FSocket = Other.Release();
        }
        return *this;
    }
    TSocket(const TSocket &) = delete;
    TSocket &operator=(const TSocket &) = delete;

    TNativeSocket Get() const noexcept { return FSocket; }
    bool Valid() const noexcept { return FSocket != NoSocket; }
    void Close() noexcept
    {
        if (FSocket != NoSocket)
            CloseSocket(Release());
    }

private:
    TNativeSocket Release() noexcept
    {
        const TNativeSocket Socket = FSocket;
        FSocket = NoSocket;
        return Socket;
    }

    TNativeSocket FSocket = NoSocket;
};

} // namespace vantrel
