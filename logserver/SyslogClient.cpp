#include "SyslogClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>
#include <utility>

namespace vantrel {

namespace {

constexpr std::string_view UdpScheme = "udp://";
constexpr std::string_view TcpScheme = "tcp://";
constexpr long MaxPort = 65535;

bool StartsWithNoCase(std::string_view Text, std::string_view Start)
{
    if (Text.size() < Start.size())
        return false;
    for (std::size_t I = 0; I < Start.size(); ++I)
        if (std::tolower(static_cast<unsigned char>(Text[I])) != Start[I])
            return false;
    return true;
}

bool ValidPort(std::string_view Port)
{
    if (Port.empty() || Port.size() > 5)
        return false;
    long Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9')
            return false;
        Value = Value * 10 + (C - '0');
    }
    return Value >= 1 && Value <= MaxPort;
}

bool ValidHost(std::string_view Host)
{
    if (Host.empty())
        return false;
    for (char C : Host)
        if (C <= ' ' || C > '~' || C == '/' || C == '[' || C == ']')
            return false;
    return true;
}

// The milliseconds left until Deadline, at least 0.
int RemainingMs(std::chrono::steady_clock::time_point Deadline)
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - std::chrono::steady_clock::now()).count();
    return Left > 0 ? static_cast<int>(Left) : 0;
}

// Waits until Socket is ready for Events or the deadline passes. True when
// ready (an error on the socket counts as ready: the next call reports it).
bool WaitFor(int Socket, short Events, std::chrono::steady_clock::time_point Deadline)
{
    for (;;) {
        pollfd Poll{Socket, Events, 0};
        const int Ready = ::poll(&Poll, 1, RemainingMs(Deadline));
        if (Ready > 0)
            return true;
        if (Ready == 0 || errno != EINTR)
            return false;
    }
}

struct TAddrInfoFree {
    void operator()(addrinfo *List) const noexcept { ::freeaddrinfo(List); }
};

// A socket of the given kind connected to Address, or an invalid one. TCP
// waits at most until Deadline for the connection. The socket is
// non-blocking.
TSocket ConnectTo(const addrinfo &Address, std::chrono::steady_clock::time_point Deadline)
{
    TSocket Socket(::socket(Address.ai_family, Address.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.ai_protocol));
    if (!Socket.Valid())
        return Socket;
    if (::connect(Socket.Get(), Address.ai_addr, Address.ai_addrlen) == 0)
        return Socket;
    if (errno != EINPROGRESS || !WaitFor(Socket.Get(), POLLOUT, Deadline))
        return TSocket();
    int Error = 0;
    socklen_t Length = sizeof Error;
    if (::getsockopt(Socket.Get(), SOL_SOCKET, SO_ERROR, &Error, &Length) != 0 || Error != 0)
        return TSocket();
    return Socket;
}

std::string LocalHostName()
{
    char Buffer[MaxHostName + 1] = {};
    if (::gethostname(Buffer, sizeof Buffer - 1) != 0)
        return std::string(NilValue);
    return PrintableOrNil(Buffer, MaxHostName);
}

} // namespace

bool ParseServerName(std::string_view Name, TServerAddress &Address)
{
    Address = TServerAddress();
    if (StartsWithNoCase(Name, TcpScheme)) {
        Address.Transport = TTransport::Tcp;
        Name.remove_prefix(TcpScheme.size());
    } else if (StartsWithNoCase(Name, UdpScheme)) {
        Name.remove_prefix(UdpScheme.size());
    }
    std::string_view Host = Name;
    std::string_view Port = DefaultSyslogPort;
    if (!Name.empty() && Name.front() == '[') {
        const std::size_t Close = Name.find(']');
        if (Close == std::string_view::npos)
            return false;
        Host = Name.substr(1, Close - 1);
        const std::string_view Rest = Name.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != ':')
                return false;
            Port = Rest.substr(1);
        }
    } else if (const std::size_t Colon = Name.find(':'); Colon != std::string_view::npos &&
                                                         Name.find(':', Colon + 1) == std::string_view::npos) {
        Host = Name.substr(0, Colon);
        Port = Name.substr(Colon + 1);
    }
    if (!ValidHost(Host) || !ValidPort(Port))
        return false;
    Address.Host = std::string(Host);
    Address.Port = std::string(Port);
    return true;
}

TSocket::TSocket(TSocket &&Other) noexcept : FDescriptor(std::exchange(Other.FDescriptor, -1)) {}

TSocket &TSocket::operator=(TSocket &&Other) noexcept
{
    if (this != &Other) {
        Close();
        FDescriptor = std::exchange(Other.FDescriptor, -1);
    }
    return *this;
}

void TSocket::Close() noexcept
{
    if (FDescriptor >= 0) {
        ::close(FDescriptor);
        FDescriptor = -1;
    }
}

bool TSyslogClient::Open(std::string_view ServerName, std::chrono::milliseconds Timeout)
{
    std::lock_guard<std::mutex> Guard(FLock);
    FSocket.Close();
    FOpen = ParseServerName(ServerName, FAddress);
    if (!FOpen)
        return false;
    FTimeout = Timeout;
    FOrigin = TOrigin{LocalHostName(), static_cast<long>(::getpid())};
    FNextAttempt = TClock::time_point{};
    return ConnectLocked();
}

void TSyslogClient::Close() noexcept
{
    std::lock_guard<std::mutex> Guard(FLock);
    FSocket.Close();
    FOpen = false;
}

bool TSyslogClient::Send(double Time, std::string_view HostExeName, std::string_view ModuleFileName,
                         std::string_view Prefix, std::string_view Message)
{
    TOrigin Origin;
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (!FOpen)
            return false;
        Origin = FOrigin;
    }
    const std::string Syslog = BuildSyslogMessage(Origin, Time, HostExeName, ModuleFileName, Prefix, Message);

    std::lock_guard<std::mutex> Guard(FLock);
    if (!FOpen || !ConnectedLocked())
        return false;
    return FAddress.Transport == TTransport::Tcp ? SendFrameLocked(Syslog) : SendDatagramLocked(Syslog);
}

bool TSyslogClient::ConnectLocked()
{
    FSocket.Close();
    const TClock::time_point Now = TClock::now();
    FNextAttempt = Now + FTimeout;
    const TClock::time_point Deadline = Now + FTimeout;

    addrinfo Hints{};
    Hints.ai_family = AF_UNSPEC;
    Hints.ai_socktype = FAddress.Transport == TTransport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    Hints.ai_flags = AI_NUMERICSERV;
    addrinfo *Found = nullptr;
    if (::getaddrinfo(FAddress.Host.c_str(), FAddress.Port.c_str(), &Hints, &Found) != 0)
        return false;
    const std::unique_ptr<addrinfo, TAddrInfoFree> List(Found);
    for (const addrinfo *Address = List.get(); Address != nullptr; Address = Address->ai_next) {
        TSocket Socket = ConnectTo(*Address, Deadline);
        if (Socket.Valid()) {
            FSocket = std::move(Socket);
            FNextAttempt = TClock::time_point{};
            return true;
        }
        if (RemainingMs(Deadline) == 0)
            break;
    }
    return false;
}

bool TSyslogClient::ConnectedLocked()
{
    if (FSocket.Valid() && FAddress.Transport == TTransport::Tcp) {
        // The server sends nothing: a readable socket has been closed or
        // reset by the other end, or holds data to throw away.
        char Discard[512];
        for (;;) {
            const ssize_t Read = ::recv(FSocket.Get(), Discard, sizeof Discard, MSG_DONTWAIT);
            if (Read > 0)
                continue;
            if (Read < 0 && errno == EINTR)
                continue;
            if (Read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                FSocket.Close();
            break;
        }
    }
    if (FSocket.Valid())
        return true;
    if (TClock::now() < FNextAttempt)
        return false;
    return ConnectLocked();
}

bool TSyslogClient::SendDatagramLocked(std::string_view Message)
{
    const TClock::time_point Deadline = TClock::now() + FTimeout;
    for (;;) {
        const ssize_t Sent = ::send(FSocket.Get(), Message.data(), Message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent >= 0)
            return static_cast<std::size_t>(Sent) == Message.size();
        const int Error = errno;
        if (Error == EINTR)
            continue;
        const bool WouldBlock = Error == EAGAIN || Error == EWOULDBLOCK;
        if (WouldBlock && WaitFor(FSocket.Get(), POLLOUT, Deadline))
            continue;
        // The port-unreachable report of an earlier datagram, a message too
        // long for a datagram, or no room in time: this message is refused
        // and the socket stays usable. Anything else reopens it next time.
        if (Error != ECONNREFUSED && Error != EMSGSIZE && !WouldBlock)
            FSocket.Close();
        return false;
    }
}

bool TSyslogClient::SendFrameLocked(std::string_view Message)
{
    std::string Frame = std::to_string(Message.size());
    Frame += ' ';
    Frame += Message;

    const TClock::time_point Deadline = TClock::now() + FTimeout;
    std::size_t Done = 0;
    while (Done < Frame.size()) {
        const ssize_t Sent = ::send(FSocket.Get(), Frame.data() + Done, Frame.size() - Done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent > 0) {
            Done += static_cast<std::size_t>(Sent);
            continue;
        }
        const int Error = Sent < 0 ? errno : 0;
        if (Error == EINTR)
            continue;
        const bool WouldBlock = Error == EAGAIN || Error == EWOULDBLOCK;
        if (WouldBlock && WaitFor(FSocket.Get(), POLLOUT, Deadline))
            continue;
        // Timed out or broken. A frame cut short would run into the next
        // one, so the connection is dropped unless nothing of it was sent
        // on a connection that is still sound.
        if (Done > 0 || !WouldBlock)
            FSocket.Close();
        return false;
    }
    return true;
}

} // namespace vantrel
