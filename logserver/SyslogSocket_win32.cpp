// Winsock. A non-blocking socket makes every send return at once; Winsock
// raises no signal for a closed connection. A connected UDP socket reports
// an earlier datagram's port-unreachable message as WSAECONNRESET.
#include "SyslogSocket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>

namespace vantrel {

namespace {

long RemainingMs(TSocketClock::time_point Deadline) noexcept
{
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSocketClock::now()).count();
    return Left > 0 ? static_cast<long>(std::min<long long>(Left, 1 << 30)) : 0;
}

SOCKET AsSocket(TNativeSocket Socket) noexcept
{
    return static_cast<SOCKET>(Socket);
}

// Waits until Socket is writable or failed, or Deadline passes: 1 writable,
// 0 timed out, -1 failed (a connection attempt's failure shows in the
// exception set).
int WaitWritableOrFailed(SOCKET Socket, TSocketClock::time_point Deadline) noexcept
{
    fd_set Writable;
    fd_set Failed;
    FD_ZERO(&Writable);
    FD_ZERO(&Failed);
    FD_SET(Socket, &Writable);
    FD_SET(Socket, &Failed);
    const long Left = RemainingMs(Deadline);
    timeval Wait{Left / 1000, (Left % 1000) * 1000};
    const int Ready = ::select(0, nullptr, &Writable, &Failed, &Wait);
    if (Ready == 0)
        return 0;
    return Ready > 0 && FD_ISSET(Socket, &Writable) && !FD_ISSET(Socket, &Failed) ? 1 : -1;
}

} // namespace

int SocketTypeFor(bool Stream) noexcept
{
    return Stream ? SOCK_STREAM : SOCK_DGRAM;
}

TNativeSocket ConnectBefore(const kelm::TSocketAddress &Address, TSocketClock::time_point Deadline)
{
    if (!kelm::SocketsStarted())
        return NoSocket;
    // Not inherited by child processes: the flag is known from Windows 7 SP1
    // on, older systems refuse it and get an inheritable socket.
    SOCKET Socket = ::WSASocketW(Address.Family, Address.SocketType, Address.Protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (Socket == INVALID_SOCKET && ::WSAGetLastError() == WSAEINVAL)
        Socket = ::WSASocketW(Address.Family, Address.SocketType, Address.Protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
    if (Socket == INVALID_SOCKET)
        return NoSocket;
    u_long NonBlocking = 1;
    bool Connected = ::ioctlsocket(Socket, FIONBIO, &NonBlocking) == 0;
    if (Connected && ::connect(Socket, reinterpret_cast<const sockaddr *>(Address.Address.data()),
                               static_cast<int>(Address.Address.size())) != 0)
        Connected = ::WSAGetLastError() == WSAEWOULDBLOCK && WaitWritableOrFailed(Socket, Deadline) == 1;
    if (!Connected) {
        ::closesocket(Socket);
        return NoSocket;
    }
    return static_cast<TNativeSocket>(Socket);
}

void CloseSocket(TNativeSocket Socket) noexcept
{
    ::closesocket(AsSocket(Socket));
}

bool WaitWritable(TNativeSocket Socket, TSocketClock::time_point Deadline) noexcept
{
    return WaitWritableOrFailed(AsSocket(Socket), Deadline) != 0;
}

TSendResult SendSome(TNativeSocket Socket, const char *Data, std::size_t Size) noexcept
{
    const int Length = static_cast<int>(std::min<std::size_t>(Size, INT_MAX));
    const int Sent = ::send(AsSocket(Socket), Data, Length, 0);
    if (Sent != SOCKET_ERROR)
        return {static_cast<std::size_t>(Sent), TSendError::None};
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAENOBUFS:
        return {0, TSendError::WouldBlock};
    case WSAECONNREFUSED:
    case WSAECONNRESET: // UDP: an earlier datagram's port-unreachable report
        return {0, TSendError::Refused};
    case WSAEMSGSIZE:
        return {0, TSendError::TooLarge};
    default:
        return {0, TSendError::Broken};
    }
}

bool PeerClosed(TNativeSocket Socket) noexcept
{
    char Discard[512];
    for (;;) {
        const int Read = ::recv(AsSocket(Socket), Discard, sizeof Discard, 0);
        if (Read > 0)
            continue;
        return Read == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
    }
}

std::string LocalHostName()
{
    char Buffer[256] = {};
    if (!kelm::SocketsStarted() || ::gethostname(Buffer, sizeof Buffer - 1) != 0)
        return {};
    return Buffer;
}

long CurrentProcessId() noexcept
{
    return static_cast<long>(::GetCurrentProcessId());
}

} // namespace vantrel
