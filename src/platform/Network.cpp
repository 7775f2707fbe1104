// What the connection probe does on every system: one lookup, then the
// addresses tried side by side in their order (RFC 8305), over the system's
// sockets of Socket.h.
#include "platform/Network.h"

#include <algorithm>
#include <cstddef>

#include "platform/Socket.h"

namespace kelm {

// Rounds down to whole milliseconds, so 0 means less than 1 ms is left as well as a deadline
// already passed. The cap of 1 << 30 ms, about twelve days, keeps a far deadline within int.
int RemainingMs(TDeadlineClock::time_point Deadline) noexcept
{
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TDeadlineClock::now()).count();
    return Left > 0 ? static_cast<int>(std::min<long long>(Left, 1 << 30)) : 0;
}

TSocket &TSocket::operator=(TSocket &&Other) noexcept
{
    // Without this test, a self-assignment would close the very handle it is meant to keep.
    if (this != &Other) {
        Close();
        FHandle = Other.FHandle;
        Other.FHandle = Invalid;
    }
    return *this;
}

bool TSocket::ConnectWithin(const TSocketAddress &Address, TDeadlineClock::time_point Deadline) noexcept
{
    switch (StartConnect(Address)) {
    case TConnect::Connected:
        return true;
    case TConnect::Connecting:
        // Index 0 is the only socket passed. A failed attempt also ends the wait, so Connected()
        // has to check the socket's error.
        if (WaitForConnection({this}, Deadline) == 0 && Connected())
            return true;
        break;
    case TConnect::Failed:
        break;
    }
    Close();
    return false;
}

TProbe ProbeTcpServer(const std::string &Host, const std::string &Port, TAddressFamily Family,
                      std::chrono::milliseconds Timeout)
{
    // Taken before the lookup, so a lookup of 300 ms out of a Timeout of 1000 leaves the attempts
    // 700.
    const TDeadlineClock::time_point Deadline = TDeadlineClock::now() + Timeout;
    std::vector<TSocketAddress> Addresses;
    switch (LookupAddresses(Host, Port, StreamSocketType(), Timeout, Addresses, Family)) {
    case TLookupResult::Found:
        break;
    case TLookupResult::Failed:
        return {TProbeResult::Failed, {}};
    case TLookupResult::TimedOut:
        return {TProbeResult::TimedOut, {}};
    }

    // Each address is started ProbeStagger after the one before, or at once
    // when every attempt before it has failed; the first that connects wins.
    struct TAttempt {
        TSocket Socket;
        std::size_t Index;
    };
    std::vector<TAttempt> Pending;
    std::size_t Next = 0;
    TDeadlineClock::time_point NextStart = TDeadlineClock::now();
    for (;;) {
        // With two addresses, the second starts 250 ms after the first, or sooner if the first
        // fails and leaves Pending empty.
        while (Next < Addresses.size() && (Pending.empty() || TDeadlineClock::now() >= NextStart)) {
            TSocket Socket;
            switch (Socket.StartConnect(Addresses[Next])) {
            case TSocket::TConnect::Connected:
                return {TProbeResult::Accepted, NumericHost(Addresses[Next])};
            case TSocket::TConnect::Connecting:
                Pending.push_back({std::move(Socket), Next});
                NextStart = TDeadlineClock::now() + ProbeStagger;
                break;
            case TSocket::TConnect::Failed:
                break;
            }
            ++Next;
        }
        // The loop above stops with nothing pending only once every address has been tried.
        if (Pending.empty())
            return {TProbeResult::Failed, {}};
        if (TDeadlineClock::now() >= Deadline)
            return {TProbeResult::TimedOut, {}};
        // Rebuilt each round, since push_back and erase move the attempts and would leave old
        // pointers dangling. The order matches Pending, so the index returned below fits both.
        std::vector<const TSocket *> Sockets;
        for (const TAttempt &Attempt : Pending)
            Sockets.push_back(&Attempt.Socket);
        // While addresses remain, the wait ends at NextStart so that the next one can start on
        // time.
        const TDeadlineClock::time_point Until = Next < Addresses.size() ? std::min(Deadline, NextStart) : Deadline;
        const int Finished = WaitForConnection(Sockets, Until);
        if (Finished < 0)
            continue;
        const auto At = static_cast<std::size_t>(Finished);
        if (Pending[At].Socket.Connected())
            return {TProbeResult::Accepted, NumericHost(Addresses[Pending[At].Index])};
        // A refused address makes way for the next at once.
        Pending.erase(Pending.begin() + static_cast<std::ptrdiff_t>(At));
        NextStart = TDeadlineClock::now();
    }
}

} // namespace kelm
