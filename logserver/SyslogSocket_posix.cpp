/*
 * Wraps non-blocking POSIX sockets, turning errno into the few outcomes a caller has to tell
 * apart. ConnectBefore makes a descriptor that the caller then owns and ends with CloseSocket.
 * WaitWritable does the waiting, for a connection in progress as for room to send, while SendSome
 * and PeerClosed return without waiting.
 */
#include "SyslogSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vantrel {

namespace {

int RemainingMs(TSocketClock::time_point Deadline) noexcept
{
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TSocketClock::now()).count();
    // Never negative, since poll would then wait without limit; the cap keeps the value within an
    // int.
    return Left > 0 ? static_cast<int>(std::min<long long>(Left, 1 << 30)) : 0;
}

int AsDescriptor(TNativeSocket Socket) noexcept
{
    return static_cast<int>(Socket);
}

} // namespace

int SocketTypeFor(bool Stream) noexcept
{
    return Stream ? SOCK_STREAM : SOCK_DGRAM;
}

TNativeSocket ConnectBefore(const kelm::TSocketAddress &Address, TSocketClock::time_point Deadline)
{
    const int Socket = ::socket(Address.Family, Address.SocketType | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.Protocol);
    if (Socket < 0)
        return NoSocket;
    if (::connect(Socket, reinterpret_cast<const sockaddr *>(Address.Address.data()),
                  static_cast<socklen_t>(Address.Address.size())) == 0)
        return Socket;
    int Error = 0;
    socklen_t Length = sizeof Error;
    // errno is tested first, before another call can change it. A writable socket may also be one
    // whose connection failed, so SO_ERROR gives the real result.
    if (errno != EINPROGRESS || !WaitWritable(Socket, Deadline) ||
        ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0) {
        ::close(Socket);
        return NoSocket;
    }
    return Socket;
}

void CloseSocket(TNativeSocket Socket) noexcept
{
    ::close(AsDescriptor(Socket));
}

bool WaitWritable(TNativeSocket Socket, TSocketClock::time_point Deadline) noexcept
{
    for (;;) {
        // The time left is worked out anew each round, so signals do not prolong the wait.
        pollfd Poll{AsDescriptor(Socket), POLLOUT, 0};
        const int Ready = ::poll(&Poll, 1, RemainingMs(Deadline));
        if (Ready > 0)
            return true;
        if (Ready == 0 || errno != EINTR)
            return false;
    }
}

TSendResult SendSome(TNativeSocket Socket, const char *Data, std::size_t Size) noexcept
{
    for (;;) {
        // Without MSG_NOSIGNAL, sending to a closed connection would raise SIGPIPE, which ends the
        // process by default.
        const ssize_t Sent = ::send(AsDescriptor(Socket), Data, Size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent >= 0)
            return {static_cast<std::size_t>(Sent), TSendError::None};
        switch (errno) {
        case EINTR:
            continue;
        // Where both names have the same value, a second case label would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return {0, TSendError::WouldBlock};
        case ECONNREFUSED:
            return {0, TSendError::Refused};
        case EMSGSIZE:
            return {0, TSendError::TooLarge};
        default:
            return {0, TSendError::Broken};
        }
    }
}

bool PeerClosed(TNativeSocket Socket) noexcept
{
    char Discard[512];
    for (;;) {
        const ssize_t Read = ::recv(AsDescriptor(Socket), Discard, sizeof Discard, MSG_DONTWAIT);
        if (Read > 0 || (Read < 0 && errno == EINTR))
            continue;
        // Reached once the waiting data is used up: 0 means the peer has closed, EAGAIN that the
        // connection is open but idle.
        return Read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

std::string LocalHostName()
{
    char Buffer[256] = {};
    // The last byte is held back and stays zero, so even a cut name is terminated.
    if (::gethostname(Buffer, sizeof Buffer - 1) != 0)
        return {};
    return Buffer;
}

long CurrentProcessId() noexcept
{
    return static_cast<long>(::getpid());
}

} // namespace vantrel
