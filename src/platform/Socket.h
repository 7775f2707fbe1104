// The system's sockets, non-blocking, none of them waiting beyond the
// deadline it is given: the connection probe's and the log-server client's.
// Each system's Network file implements the calls; what is the same on
// every system is in Network.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Network.h"

namespace kelm {

using TDeadlineClock = std::chrono::steady_clock;

// Milliseconds left until Deadline: 0 once it has passed, and at most 2^30
// (about 12 days), which every system's wait takes.
int RemainingMs(TDeadlineClock::time_point Deadline) noexcept;

// The socket types of a TCP stream and of UDP datagrams, as TSocketAddress
// and the lookups take them.
int StreamSocketType() noexcept;
int DatagramSocketType() noexcept;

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

    bool Valid() const noexcept { return FHandle != Invalid; }

    enum class TConnect { Connected, Connecting, Failed };
    // Opens a socket for Address (child processes do not inherit it) and
    // starts connecting it without waiting; a UDP socket is only bound to
    // the address.
    TConnect StartConnect(const TSocketAddress &Address) noexcept;
    // For a socket whose connection attempt has finished (WaitForConnection
    // said so): true when it is connected.
    bool Connected() const noexcept;
    // StartConnect, waiting at most until Deadline for a TCP connection.
    // False, and the socket closed, when there is none then.
    bool ConnectWithin(const TSocketAddress &Address, TDeadlineClock::time_point Deadline) noexcept;
    void Close() noexcept;

    // Waits until there is room to send, or Deadline passes. True when there
    // is room (an error on the socket counts as room: the next send reports
    // it).
    bool WaitWritable(TDeadlineClock::time_point Deadline) const noexcept;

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
    // Hands up to Size bytes over without waiting; no signal for a closed
    // connection.
    TSendResult SendSome(const char *Data, std::size_t Size) noexcept;
    // Reads and discards whatever the peer sent. True when the peer has
    // closed or reset the connection (or the socket failed), false while it
    // is open.
    bool PeerClosed() noexcept;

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
