// Lookups and connection probes on Winsock.
//
// Windows gives a lookup no deadline of the caller's: getaddrinfo waits for
// the name service's own retries, and the cancellable form (GetAddrInfoExW
// with an OVERLAPPED and GetAddrInfoExCancel) needs Windows 8 and is a stub
// in Wine. So each lookup runs getaddrinfo on a helper thread of its own,
// and the caller waits for it at most until its deadline. A lookup given up
// there runs on in its helper until the name service answers or gives up
// (the system's DNS client gives up after about ten seconds); its result is
// then freed unread. The helper is a detached thread (DetachedThread.h),
// which keeps the library that contains this code loaded until it ends, so
// a host that unloads the library meanwhile unmaps it only then; it touches
// nothing but its own job record, which the caller and it share. At a
// process exit the system ends the helper with the rest.
//
// A numeric address (and a numeric port) is converted on the calling
// thread, without a helper: it needs no name service, and it works also
// under the loader lock (in a library's load hook), where a new thread
// cannot start until the hook has returned.
#include "platform/Network.h"
#include "platform/DetachedThread.h"
#include "platform/Socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace kelm {

namespace {

using TClock = TDeadlineClock;

// As in Network_posix.cpp: the address constants and types below come from
// each system's own socket headers, which the portable part does not include.
int FamilyOf(TAddressFamily Family) noexcept
{
    switch (Family) {
    case TAddressFamily::IPv4:
        return AF_INET;
    case TAddressFamily::IPv6:
        return AF_INET6;
    case TAddressFamily::Any:
        break;
    }
    return AF_UNSPEC;
}

// One lookup, shared by the caller and its helper thread; the last of the
// two to let go frees it.
struct TLookupJob {
    TLookupJob() = default;
    ~TLookupJob()
    {
        if (Result != nullptr)
            ::freeaddrinfo(Result);
    }
    TLookupJob(const TLookupJob &) = delete;
    TLookupJob &operator=(const TLookupJob &) = delete;

    std::string Host;
    std::string Port;
    int SocketType = 0;
    int Family = AF_UNSPEC;
    std::mutex Lock; // guards the fields below
    std::condition_variable Changed;
    bool Done = false;
    int Status = EAI_FAIL;
    addrinfo *Result = nullptr;
};

void RunLookup(TLookupJob &Job) noexcept
{
    addrinfo Hints{};
    Hints.ai_family = Job.Family;
    Hints.ai_socktype = Job.SocketType;
    addrinfo *Result = nullptr;
    const int Status = ::getaddrinfo(Job.Host.c_str(), Job.Port.c_str(), &Hints, &Result);
    {
        const std::lock_guard<std::mutex> Guard(Job.Lock);
        Job.Status = Status;
        Job.Result = Result;
        Job.Done = true;
    }
    Job.Changed.notify_all();
}

void CopyAddresses(const addrinfo *Result, std::vector<TSocketAddress> &Addresses)
{
    for (const addrinfo *Node = Result; Node != nullptr; Node = Node->ai_next) {
        TSocketAddress Address;
        Address.Family = Node->ai_family;
        Address.SocketType = Node->ai_socktype;
        Address.Protocol = Node->ai_protocol;
        const auto *Bytes = reinterpret_cast<const unsigned char *>(Node->ai_addr);
        Address.Address.assign(Bytes, Bytes + Node->ai_addrlen);
        Addresses.push_back(std::move(Address));
    }
}

// A socket that child processes do not inherit (the flag is known from
// Windows 7 SP1 on; older systems refuse it, and get an inheritable one).
SOCKET OpenSocket(const TSocketAddress &Address) noexcept
{
    const SOCKET Socket = ::WSASocketW(Address.Family, Address.SocketType, Address.Protocol, nullptr, 0,
                                       WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (Socket != INVALID_SOCKET || ::WSAGetLastError() != WSAEINVAL)
        return Socket;
    return ::WSASocketW(Address.Family, Address.SocketType, Address.Protocol, nullptr, 0, WSA_FLAG_OVERLAPPED);
}

// Host and Port as numbers, converted without a lookup: false when either
// is a name.
bool ConvertNumeric(const std::string &Host, const std::string &Port, int SocketType, int Family,
                    std::vector<TSocketAddress> &Addresses, TLookupResult &Outcome)
{
    addrinfo Hints{};
    Hints.ai_family = Family;
    Hints.ai_socktype = SocketType;
    Hints.ai_flags = AI_NUMERICHOST;
    if (Port.empty() || Port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    addrinfo *Result = nullptr;
    const int Status = ::getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Result);
    if (Status == EAI_NONAME)
        return false;
    Outcome = TLookupResult::Failed;
    if (Status == 0) {
        try {
            CopyAddresses(Result, Addresses);
            if (!Addresses.empty())
                Outcome = TLookupResult::Found;
        } catch (...) {
            Addresses.clear();
        }
        ::freeaddrinfo(Result);
    }
    return true;
}

} // namespace

bool SocketsStarted() noexcept
{
    static const bool Started = [] {
        WSADATA Data;
        return ::WSAStartup(MAKEWORD(2, 2), &Data) == 0;
    }();
    return Started;
}

TLookupResult LookupAddresses(const std::string &Host, const std::string &Port, int SocketType,
                              std::chrono::milliseconds Timeout, std::vector<TSocketAddress> &Addresses,
                              TAddressFamily Family)
{
    Addresses.clear();
    const TClock::time_point Deadline = TClock::now() + Timeout;
    if (!SocketsStarted())
        return TLookupResult::Failed;
    if (TLookupResult Numeric; ConvertNumeric(Host, Port, SocketType, FamilyOf(Family), Addresses, Numeric))
        return Numeric;
    std::shared_ptr<TLookupJob> Job;
    try {
        Job = std::make_shared<TLookupJob>();
        Job->Host = Host;
        Job->Port = Port;
    } catch (...) {
        return TLookupResult::Failed;
    }
    Job->SocketType = SocketType;
    Job->Family = FamilyOf(Family);
    // A lookup given up here runs on in its helper, which keeps the module
    // loaded until it ends (StartDetachedThread).
    if (!StartDetachedThread([Job] { RunLookup(*Job); }))
        return TLookupResult::Failed;

    std::unique_lock<std::mutex> Guard(Job->Lock);
    if (!Job->Changed.wait_until(Guard, Deadline, [&] { return Job->Done; }))
        return TLookupResult::TimedOut;
    if (Job->Status != 0)
        return Job->Status == EAI_AGAIN ? TLookupResult::TimedOut : TLookupResult::Failed;
    TLookupResult Outcome = TLookupResult::Failed;
    try {
        CopyAddresses(Job->Result, Addresses);
        Outcome = Addresses.empty() ? TLookupResult::Failed : TLookupResult::Found;
    } catch (...) {
        Addresses.clear();
    }
    return Outcome;
}

int StreamSocketType() noexcept
{
    return SOCK_STREAM;
}

int DatagramSocketType() noexcept
{
    return SOCK_DGRAM;
}

std::string LocalHostName()
{
    char Buffer[256] = {};
    if (!SocketsStarted() || ::gethostname(Buffer, sizeof Buffer - 1) != 0)
        return {};
    return Buffer;
}

std::string NumericHost(const TSocketAddress &Address)
{
    char Host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(Address.Address.data()),
                      static_cast<socklen_t>(Address.Address.size()), Host, sizeof Host, nullptr, 0,
                      NI_NUMERICHOST) != 0)
        return std::string();
    return Host;
}

TSocket::TConnect TSocket::StartConnect(const TSocketAddress &Address) noexcept
{
    Close();
    if (!SocketsStarted())
        return TConnect::Failed;
    const SOCKET Socket = OpenSocket(Address);
    if (Socket == INVALID_SOCKET)
        return TConnect::Failed;
    FHandle = static_cast<intptr_t>(Socket);
    u_long NonBlocking = 1;
    if (::ioctlsocket(Socket, FIONBIO, &NonBlocking) != 0)
        return TConnect::Failed;
    if (::connect(Socket, reinterpret_cast<const sockaddr *>(Address.Address.data()),
                  static_cast<int>(Address.Address.size())) == 0)
        return TConnect::Connected;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? TConnect::Connecting : TConnect::Failed;
}

bool TSocket::Connected() const noexcept
{
    int Error = 0;
    int Length = sizeof Error;
    return FHandle != Invalid &&
           ::getsockopt(static_cast<SOCKET>(FHandle), SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&Error),
                        &Length) == 0 &&
           Error == 0;
}

void TSocket::Close() noexcept
{
    if (FHandle != Invalid)
        ::closesocket(static_cast<SOCKET>(FHandle));
    FHandle = Invalid;
}

bool TSocket::WaitWritable(TDeadlineClock::time_point Deadline) const noexcept
{
    // An error shows in the exception set.
    fd_set Writable;
    fd_set Failed;
    FD_ZERO(&Writable);
    FD_ZERO(&Failed);
    FD_SET(static_cast<SOCKET>(FHandle), &Writable);
    FD_SET(static_cast<SOCKET>(FHandle), &Failed);
    const int Left = RemainingMs(Deadline);
    timeval Wait{static_cast<long>(Left / 1000), static_cast<long>(Left % 1000) * 1000};
    return ::select(0, nullptr, &Writable, &Failed, &Wait) != 0;
}

// No signal for a closed connection on Winsock. A connected UDP socket
// reports an earlier datagram's port-unreachable message as WSAECONNRESET.
TSocket::TSendResult TSocket::SendSome(const char *Data, std::size_t Size) noexcept
{
    const int Length = static_cast<int>(std::min<std::size_t>(Size, INT_MAX));
    const int Sent = ::send(static_cast<SOCKET>(FHandle), Data, Length, 0);
    if (Sent != SOCKET_ERROR)
        return {static_cast<std::size_t>(Sent), TSendError::None};
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
    case WSAENOBUFS:
        return {0, TSendError::WouldBlock};
    case WSAECONNREFUSED:
    case WSAECONNRESET:
        return {0, TSendError::Refused};
    case WSAEMSGSIZE:
        return {0, TSendError::TooLarge};
    default:
        return {0, TSendError::Broken};
    }
}

bool TSocket::PeerClosed() noexcept
{
    char Discard[512];
    for (;;) {
        const int Read = ::recv(static_cast<SOCKET>(FHandle), Discard, sizeof Discard, 0);
        if (Read > 0)
            continue;
        return Read == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
    }
}

// Winsock reports a failed connection attempt in the exception set, a
// finished one in the write set.
int WaitForConnection(const std::vector<const TSocket *> &Sockets, TDeadlineClock::time_point Deadline) noexcept
{
    const std::size_t Count = std::min<std::size_t>(Sockets.size(), FD_SETSIZE);
    if (Count == 0)
        return -1;
    fd_set Writable;
    fd_set Failed;
    FD_ZERO(&Writable);
    FD_ZERO(&Failed);
    for (std::size_t I = 0; I < Count; ++I) {
        FD_SET(static_cast<SOCKET>(Sockets[I]->FHandle), &Writable);
        FD_SET(static_cast<SOCKET>(Sockets[I]->FHandle), &Failed);
    }
    const int Left = RemainingMs(Deadline);
    timeval Wait{static_cast<long>(Left / 1000), static_cast<long>(Left % 1000) * 1000};
    if (::select(0, nullptr, &Writable, &Failed, &Wait) <= 0)
        return -1;
    for (std::size_t I = 0; I < Count; ++I) {
        const auto Socket = static_cast<SOCKET>(Sockets[I]->FHandle);
        if (FD_ISSET(Socket, &Writable) || FD_ISSET(Socket, &Failed))
            return static_cast<int>(I);
    }
    return -1;
}

} // namespace kelm
