// Lookups through glibc's asynchronous getaddrinfo_a, so that a name service
// that does not answer never holds the caller longer than its time-out: a
// lookup still running then is cancelled or, when it cannot be, left to the
// library's own helper thread (its record stays allocated until it is done).
#include "platform/Network.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace kelm {

namespace {

using TClock = std::chrono::steady_clock;

// Lookups given up while still running are kept here until they are done;
// beyond this many, new lookups are not started.
constexpr std::size_t MaxAbandonedLookups = 16;

// One lookup's request and everything it points to, kept together while the
// library may still write to it.
struct TLookup {
    std::string Host;
    std::string Port;
    addrinfo Hints{};
    gaicb Request{};

    ~TLookup()
    {
        if (Request.ar_result != nullptr)
            ::freeaddrinfo(Request.ar_result);
    }
};

std::mutex GAbandonedLock; // guards GAbandoned
std::vector<std::unique_ptr<TLookup>> GAbandoned;

// Frees the given-up lookups that are done; false when too many still run.
bool SweepAbandoned()
{
    const std::lock_guard<std::mutex> Guard(GAbandonedLock);
    GAbandoned.erase(std::remove_if(GAbandoned.begin(), GAbandoned.end(),
                                    [](const std::unique_ptr<TLookup> &Lookup) {
                                        return ::gai_error(&Lookup->Request) != EAI_INPROGRESS;
                                    }),
                     GAbandoned.end());
    return GAbandoned.size() < MaxAbandonedLookups;
}

void Abandon(std::unique_ptr<TLookup> Lookup)
{
    const int Cancelled = ::gai_cancel(&Lookup->Request);
    if (Cancelled == EAI_CANCELED || Cancelled == EAI_ALLDONE)
        return; // the request is the caller's again
    const std::lock_guard<std::mutex> Guard(GAbandonedLock);
    GAbandoned.push_back(std::move(Lookup));
}

int RemainingMs(TClock::time_point Deadline) noexcept
{
    const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    return Left > 0 ? static_cast<int>(std::min<long long>(Left, 1 << 30)) : 0;
}

// A non-blocking socket connecting to Address: 1 connected, 0 refused or
// unreachable, -1 still connecting at Deadline.
int ConnectBefore(const TSocketAddress &Address, TClock::time_point Deadline)
{
    const int Socket = ::socket(Address.Family, Address.SocketType | SOCK_CLOEXEC | SOCK_NONBLOCK, Address.Protocol);
    if (Socket < 0)
        return 0;
    int Result = 0;
    if (::connect(Socket, reinterpret_cast<const sockaddr *>(Address.Address.data()),
                  static_cast<socklen_t>(Address.Address.size())) == 0) {
        Result = 1;
    } else if (errno == EINPROGRESS) {
        for (;;) {
            pollfd Poll{Socket, POLLOUT, 0};
            const int Ready = ::poll(&Poll, 1, RemainingMs(Deadline));
            if (Ready < 0 && errno == EINTR)
                continue;
            if (Ready <= 0) {
                Result = -1;
                break;
            }
            int Error = 0;
            socklen_t Length = sizeof Error;
            Result = ::getsockopt(Socket, SOL_SOCKET, SO_ERROR, &Error, &Length) == 0 && Error == 0 ? 1 : 0;
            break;
        }
    }
    ::close(Socket);
    return Result;
}

} // namespace

TLookupResult LookupAddresses(const std::string &Host, const std::string &Port, int SocketType,
                              std::chrono::milliseconds Timeout, std::vector<TSocketAddress> &Addresses)
{
    Addresses.clear();
    if (!SweepAbandoned())
        return TLookupResult::TimedOut;
    auto Lookup = std::make_unique<TLookup>();
    Lookup->Host = Host;
    Lookup->Port = Port;
    Lookup->Hints.ai_family = AF_UNSPEC;
    Lookup->Hints.ai_socktype = SocketType;
    Lookup->Request.ar_name = Lookup->Host.c_str();
    Lookup->Request.ar_service = Lookup->Port.c_str();
    Lookup->Request.ar_request = &Lookup->Hints;
    gaicb *List[] = {&Lookup->Request};
    if (::getaddrinfo_a(GAI_NOWAIT, List, 1, nullptr) != 0)
        return TLookupResult::Failed;

    const TClock::time_point Deadline = TClock::now() + Timeout;
    int Status = ::gai_error(&Lookup->Request);
    while (Status == EAI_INPROGRESS) {
        const int Left = RemainingMs(Deadline);
        if (Left == 0) {
            Abandon(std::move(Lookup));
            return TLookupResult::TimedOut;
        }
        const timespec Wait{Left / 1000, static_cast<long>(Left % 1000) * 1000000L};
        const gaicb *Pending[] = {&Lookup->Request};
        ::gai_suspend(Pending, 1, &Wait);
        Status = ::gai_error(&Lookup->Request);
    }
    if (Status != 0)
        return TLookupResult::Failed;
    for (const addrinfo *Info = Lookup->Request.ar_result; Info != nullptr; Info = Info->ai_next) {
        TSocketAddress Address;
        Address.Family = Info->ai_family;
        Address.SocketType = Info->ai_socktype;
        Address.Protocol = Info->ai_protocol;
        const auto *Bytes = reinterpret_cast<const unsigned char *>(Info->ai_addr);
        Address.Address.assign(Bytes, Bytes + Info->ai_addrlen);
        Addresses.push_back(std::move(Address));
    }
    return Addresses.empty() ? TLookupResult::Failed : TLookupResult::Found;
}

TProbeResult ProbeTcpServer(const std::string &Host, const std::string &Port, std::chrono::milliseconds Timeout)
{
    const TClock::time_point Deadline = TClock::now() + Timeout;
    std::vector<TSocketAddress> Addresses;
    switch (LookupAddresses(Host, Port, SOCK_STREAM, Timeout, Addresses)) {
    case TLookupResult::Found:
        break;
    case TLookupResult::Failed:
        return TProbeResult::Failed;
    case TLookupResult::TimedOut:
        return TProbeResult::TimedOut;
    }
    // The addresses are tried in turn, as the client tries them; the probe
    // times out only when one of them was still connecting at the deadline.
    bool Pending = false;
    for (const TSocketAddress &Address : Addresses) {
        const int Result = ConnectBefore(Address, Deadline);
        if (Result == 1)
            return TProbeResult::Accepted;
        if (Result < 0) {
            Pending = true;
            break;
        }
    }
    return Pending ? TProbeResult::TimedOut : TProbeResult::Failed;
}

} // namespace kelm
