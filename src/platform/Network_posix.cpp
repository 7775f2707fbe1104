// Lookups through c-ares, on the calling thread: a name service that does
// not answer is given up at the caller's deadline, with nothing left running
// behind it (no thread of the system's or ours, so the module can be
// unloaded at any time). c-ares reads the hosts file and the DNS servers as
// the system's resolver is configured.
#include "platform/Network.h"
#include "platform/Socket.h"

#include <ares.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace kelm {

namespace {

using TClock = TDeadlineClock;

// As in Network_win32.cpp: the address constants and types below come from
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

struct TChannelDestroy {
    void operator()(ares_channeldata *Channel) const noexcept { ::ares_destroy(Channel); }
};
using TChannel = std::unique_ptr<ares_channeldata, TChannelDestroy>;

// Appends the addresses of a list of the system's addrinfo or of c-ares'
// ares_addrinfo_node, whose fields have the same names.
template <typename TNode>
void AppendAddresses(const TNode *Node, std::vector<TSocketAddress> &Addresses)
{
    for (; Node != nullptr; Node = Node->ai_next) {
        TSocketAddress Address;
        Address.Family = Node->ai_family;
        Address.SocketType = Node->ai_socktype;
        Address.Protocol = Node->ai_protocol;
        const auto *Bytes = reinterpret_cast<const unsigned char *>(Node->ai_addr);
        Address.Address.assign(Bytes, Bytes + Node->ai_addrlen);
        Addresses.push_back(std::move(Address));
    }
}

// What a lookup's callback leaves.
struct TLookupState {
    bool Done = false;
    int Status = ARES_ENOTFOUND;
    std::vector<TSocketAddress> *Addresses = nullptr;
};

void LookupDone(void *Arg, int Status, int /*Timeouts*/, ares_addrinfo *Result) noexcept
{
    auto &State = *static_cast<TLookupState *>(Arg);
    State.Done = true;
    State.Status = Status;
    if (Result == nullptr)
        return;
    if (Status == ARES_SUCCESS) {
        try {
            AppendAddresses(Result->nodes, *State.Addresses);
        } catch (...) {
            State.Status = ARES_ENOMEM;
        }
    }
    ::ares_freeaddrinfo(Result);
}

// The sockets of a channel and the events that c-ares waits for on each, as
// its socket state callback reports them (c-ares 1.34 deprecates asking for
// them with ares_getsock; the callback is as old as the library).
using TSocketInterests = std::vector<pollfd>;

void SocketStateChanged(void *Data, ares_socket_t Socket, int Readable, int Writable) noexcept
{
    auto &Interests = *static_cast<TSocketInterests *>(Data);
    const short Events = static_cast<short>((Readable != 0 ? POLLIN : 0) | (Writable != 0 ? POLLOUT : 0));
    const auto Found = std::find_if(Interests.begin(), Interests.end(),
                                    [&](const pollfd &Interest) { return Interest.fd == Socket; });
    if (Found != Interests.end()) {
        if (Events == 0)
            Interests.erase(Found);
        else
            Found->events = Events;
        return;
    }
    if (Events == 0)
        return;
    try {
        Interests.push_back(pollfd{Socket, Events, 0});
    } catch (...) {
        // Without memory the socket is not watched: the lookup times out.
    }
}

// Lets the channel's queries run until they are done or Deadline passes.
// False at the deadline. Interests is the channel's socket state.
bool RunUntilDone(ares_channel Channel, const TSocketInterests &Interests, const TLookupState &State,
                  TClock::time_point Deadline)
{
    TSocketInterests Polls;
    while (!State.Done) {
        const int Left = RemainingMs(Deadline);
        if (Left == 0)
            return false;
        // A copy: processing the sockets changes the channel's state.
        Polls = Interests;
        const nfds_t Count = Polls.size();
        timeval Most{Left / 1000, static_cast<long>(Left % 1000) * 1000};
        timeval Wait{};
        const timeval *Next = ::ares_timeout(Channel, &Most, &Wait);
        const int WaitMs = static_cast<int>(Next->tv_sec * 1000 + Next->tv_usec / 1000);
        const int Ready = ::poll(Polls.data(), Count, WaitMs);
        if (Ready < 0 && errno != EINTR)
            return false;
        if (Ready <= 0) {
            ::ares_process_fd(Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); // time-outs, retries
            continue;
        }
        for (nfds_t I = 0; I < Count; ++I) {
            const bool In = (Polls[I].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool Out = (Polls[I].revents & POLLOUT) != 0;
            if (In || Out)
                ::ares_process_fd(Channel, In ? Polls[I].fd : ARES_SOCKET_BAD, Out ? Polls[I].fd : ARES_SOCKET_BAD);
        }
    }
    return true;
}

// A numeric address needs no name service: this c-ares would still send it
// to the DNS servers, and a lost query would make a reachable server look
// dead. getaddrinfo with AI_NUMERICHOST does no network I/O.
bool NumericAddresses(const std::string &Host, const std::string &Port, int SocketType, int Family,
                      std::vector<TSocketAddress> &Addresses)
{
    addrinfo Hints{};
    Hints.ai_family = Family;
    Hints.ai_socktype = SocketType;
    Hints.ai_flags = AI_NUMERICHOST;
    addrinfo *Found = nullptr;
    if (::getaddrinfo(Host.c_str(), Port.c_str(), &Hints, &Found) != 0)
        return false;
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> Owned(Found, &::freeaddrinfo);
    AppendAddresses(Found, Addresses);
    return !Addresses.empty();
}

} // namespace

bool SocketsStarted() noexcept
{
    return true;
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
    if (::gethostname(Buffer, sizeof Buffer - 1) != 0)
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
    const int Socket = ::socket(Address.Family, Address.SocketType | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.Protocol);
    if (Socket < 0)
        return TConnect::Failed;
    FHandle = Socket;
    if (::connect(Socket, reinterpret_cast<const sockaddr *>(Address.Address.data()),
                  static_cast<socklen_t>(Address.Address.size())) == 0)
        return TConnect::Connected;
    return errno == EINPROGRESS ? TConnect::Connecting : TConnect::Failed;
}

bool TSocket::Connected() const noexcept
{
    int Error = 0;
    socklen_t Length = sizeof Error;
    return FHandle != Invalid &&
           ::getsockopt(static_cast<int>(FHandle), SOL_SOCKET, SO_ERROR, &Error, &Length) == 0 && Error == 0;
}

void TSocket::Close() noexcept
{
    if (FHandle != Invalid)
        ::close(static_cast<int>(FHandle));
    FHandle = Invalid;
}

bool TSocket::WaitWritable(TDeadlineClock::time_point Deadline) const noexcept
{
    for (;;) {
        pollfd Poll{static_cast<int>(FHandle), POLLOUT, 0};
        const int Ready = ::poll(&Poll, 1, RemainingMs(Deadline));
        if (Ready > 0)
            return true;
        if (Ready == 0 || errno != EINTR)
            return false;
    }
}

TSocket::TSendResult TSocket::SendSome(const char *Data, std::size_t Size) noexcept
{
    for (;;) {
        const ssize_t Sent = ::send(static_cast<int>(FHandle), Data, Size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (Sent >= 0)
            return {static_cast<std::size_t>(Sent), TSendError::None};
        switch (errno) {
        case EINTR:
            continue;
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

bool TSocket::PeerClosed() noexcept
{
    char Discard[512];
    for (;;) {
        const ssize_t Read = ::recv(static_cast<int>(FHandle), Discard, sizeof Discard, MSG_DONTWAIT);
        if (Read > 0 || (Read < 0 && errno == EINTR))
            continue;
        return Read == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }
}

int WaitForConnection(const std::vector<const TSocket *> &Sockets, TDeadlineClock::time_point Deadline) noexcept
{
    constexpr std::size_t MaxSockets = 64;
    pollfd Polls[MaxSockets];
    const std::size_t Count = std::min(Sockets.size(), MaxSockets);
    if (Count == 0)
        return -1;
    for (std::size_t I = 0; I < Count; ++I)
        Polls[I] = pollfd{static_cast<int>(Sockets[I]->FHandle), POLLOUT, 0};
    for (;;) {
        const int Ready = ::poll(Polls, static_cast<nfds_t>(Count), RemainingMs(Deadline));
        if (Ready < 0 && errno == EINTR)
            continue;
        if (Ready <= 0)
            return -1;
        for (std::size_t I = 0; I < Count; ++I)
            if (Polls[I].revents != 0)
                return static_cast<int>(I);
        return -1;
    }
}

TLookupResult LookupAddresses(const std::string &Host, const std::string &Port, int SocketType,
                              std::chrono::milliseconds Timeout, std::vector<TSocketAddress> &Addresses,
                              TAddressFamily Family)
{
    Addresses.clear();
    if (NumericAddresses(Host, Port, SocketType, FamilyOf(Family), Addresses))
        return TLookupResult::Found;
    Addresses.clear();
    const TClock::time_point Deadline = TClock::now() + Timeout;
    // Outlives the channel, whose destruction reports the sockets it closes.
    TSocketInterests Interests;
    ares_options Options{};
    Options.sock_state_cb = &SocketStateChanged;
    Options.sock_state_cb_data = &Interests;
    ares_channel Made = nullptr;
    if (::ares_init_options(&Made, &Options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS)
        return TLookupResult::Failed;
    const TChannel Channel(Made);
    TLookupState State;
    State.Addresses = &Addresses;
    ares_addrinfo_hints Hints{};
    Hints.ai_family = FamilyOf(Family);
    Hints.ai_socktype = SocketType;
    ::ares_getaddrinfo(Channel.get(), Host.c_str(), Port.c_str(), &Hints, &LookupDone, &State);
    if (!RunUntilDone(Channel.get(), Interests, State, Deadline))
        return TLookupResult::TimedOut; // destroying the channel ends its queries
    if (State.Status != ARES_SUCCESS)
        return State.Status == ARES_ETIMEOUT ? TLookupResult::TimedOut : TLookupResult::Failed;
    return Addresses.empty() ? TLookupResult::Failed : TLookupResult::Found;
}

} // namespace kelm
