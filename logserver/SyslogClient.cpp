#include "SyslogClient.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Network.h"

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

// A socket connected to Address, or an invalid one. TCP waits at most until
// Deadline for the connection. The socket is non-blocking.
TSocket ConnectTo(const kelm::TSocketAddress &Address, std::chrono::steady_clock::time_point Deadline)
{
    TSocket Socket(::socket(Address.Family, Address.SocketType | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.Protocol));
    if (!Socket.Valid())
        return Socket;
    if (::connect(Socket.Get(), reinterpret_cast<const sockaddr *>(Address.Address.data()),
                  static_cast<socklen_t>(Address.Address.size())) == 0)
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
    std::unique_lock<std::mutex> Guard(FLock);
    if (FUsers++ > 0)
        return FSocket.Valid();
    FUsable = ParseServerName(ServerName, FAddress);
    if (!FUsable)
        return false;
    FTimeout = Timeout;
    FOrigin = TOrigin{LocalHostName(), static_cast<long>(::getpid())};
    FNextAttempt = TClock::time_point{};
    return AttemptLocked(Guard);
}

void TSyslogClient::Close() noexcept
{
    std::unique_lock<std::mutex> Guard(FLock);
    if (FUsers == 0 || --FUsers > 0)
        return;
    FAttemptEnded.wait(Guard, [this] { return !FConnecting; });
    FSocket.Close();
    FUsable = false;
}

bool TSyslogClient::Send(double Time, std::string_view HostExeName, std::string_view ModuleFileName,
                         std::string_view Prefix, std::string_view Message)
{
    TOrigin Origin;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        if (FUsers == 0 || !FUsable)
            return false;
        Origin = FOrigin;
    }
    const std::string Syslog = BuildSyslogMessage(Origin, Time, HostExeName, ModuleFileName, Prefix, Message);

    std::unique_lock<std::mutex> Guard(FLock);
    if (FUsers == 0 || !FUsable)
        return false;
    if (FSocket.Valid()) {
        // A connection that the server has closed is not used for this
        // message, nor replaced at once: the server is in trouble.
        if (!StillConnectedLocked())
            return false;
    } else if (FConnecting || TClock::now() < FNextAttempt || !AttemptLocked(Guard)) {
        return false;
    }
    return FAddress.Transport == TTransport::Tcp ? SendFrameLocked(Syslog) : SendDatagramLocked(Syslog);
}

bool TSyslogClient::AttemptLocked(std::unique_lock<std::mutex> &Guard)
{
    FConnecting = true;
    const TServerAddress Address = FAddress;
    const std::chrono::milliseconds Timeout = FTimeout;
    Guard.unlock();

    const TClock::time_point Deadline = TClock::now() + Timeout;
    TSocket Connected;
    std::vector<kelm::TSocketAddress> Addresses;
    const int SocketType = Address.Transport == TTransport::Tcp ? SOCK_STREAM : SOCK_DGRAM;
    if (kelm::LookupAddresses(Address.Host, Address.Port, SocketType, Timeout, Addresses) ==
        kelm::TLookupResult::Found) {
        for (const kelm::TSocketAddress &Candidate : Addresses) {
            Connected = ConnectTo(Candidate, Deadline);
            if (Connected.Valid() || RemainingMs(Deadline) == 0)
                break;
        }
    }

    Guard.lock();
    FConnecting = false;
    FAttemptEnded.notify_all();
    if (!Connected.Valid()) {
        FNextAttempt = TClock::now() + FTimeout;
        return false;
    }
    // A Close that came meanwhile wants no connection.
    if (FUsers == 0)
        return false;
    FSocket = std::move(Connected);
    return true;
}

void TSyslogClient::DropLocked()
{
    FSocket.Close();
    FNextAttempt = TClock::now() + FTimeout;
}

bool TSyslogClient::StillConnectedLocked()
{
    if (FAddress.Transport != TTransport::Tcp)
        return true;
    // The server sends nothing: a readable socket has been closed or reset
    // by the other end, or holds data to throw away.
    char Discard[512];
    for (;;) {
        const ssize_t Read = ::recv(FSocket.Get(), Discard, sizeof Discard, MSG_DONTWAIT);
        if (Read > 0)
            continue;
        if (Read < 0 && errno == EINTR)
            continue;
        if (Read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            DropLocked();
            return false;
        }
        return true;
    }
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
        // The port-unreachable report of an earlier datagram, or no room in
        // time: this message is refused and the socket stays usable.
        // Anything else reopens it, after the time-out.
        if (Error != ECONNREFUSED && Error != EMSGSIZE && !WouldBlock)
            DropLocked();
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
        // one, and a server that takes nothing in time holds up every line:
        // the connection is dropped, and tried again after the time-out.
        DropLocked();
        return false;
    }
    return true;
}

} // namespace vantrel
