/*
 * Passes bytes between clients and a loopback server, and can stall or be stopped while
 * connections are open. One thread runs Accept and starts a further thread in Relay for each
 * client; the threads share the flags and counters of TImpl under Lock. Every change to these
 * notifies Changed, on which the WaitFor methods sleep. A pipe wakes the polling threads when the
 * destructor runs, which joins them all before it closes the descriptors they use.
 */
#include "support/TcpRelay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/Loopback.h"

namespace kelm::test {

namespace {

sockaddr_in AddressOf(const std::string &Host, uint16_t Port)
{
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    if (::inet_pton(AF_INET, Host.c_str(), &Address.sin_addr) != 1)
        throw std::runtime_error("not a numeric IPv4 address: " + Host);
    return Address;
}

// Writes all of Data; false when the peer is gone.
bool WriteAll(int Socket, const char *Data, std::size_t Size)
{
    while (Size > 0) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE, which
        // would by default end the whole test program.
        const ssize_t Written = ::send(Socket, Data, Size, MSG_NOSIGNAL);
        if (Written < 0 && errno == EINTR)
            continue;
        if (Written <= 0)
            return false;
        Data += Written;
        Size -= static_cast<std::size_t>(Written);
    }
    return true;
}

} // namespace

struct TTcpRelay::TImpl {
    // The constructor sets the fields from here to Port before it starts the first thread, and
    // they stay unchanged while threads run, so they are read without Lock.
    uint16_t ServerPort = 0;
    TMode Mode = Pass;
    std::function<void()> OnFirstAnswer;
    int Listener = -1;
    int Wake[2] = {-1, -1}; // readable once the relay stops
    uint16_t Port = 0;

    mutable std::mutex Lock; // guards the fields below
    mutable std::condition_variable Changed;
    bool Healed = false;
    bool Stopping = false;
    int FirstAnswers = 0;
    int ClientCloses = 0;
    int Open = 0; // connections accepted and not yet closed
    // Holds the accepting thread first, then one thread per connection. Finished threads stay here
    // until the destructor joins them.
    std::vector<std::thread> Threads;

    // Relays one connection until either side closes or the relay stops.
    void Relay(int Client)
    {
        const int Server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in Target = LoopbackAddress(ServerPort);
        // When the server cannot be reached, the client is simply closed; the connection counts
        // neither as a first answer nor as a client close, but Open still has to go down.
        if (Server < 0 || ::connect(Server, reinterpret_cast<const sockaddr *>(&Target), sizeof Target) != 0) {
            if (Server >= 0)
                ::close(Server);
            ::close(Client);
            const std::lock_guard<std::mutex> Guard(Lock);
            --Open;
            Changed.notify_all();
            return;
        }
        // Belongs to this connection's thread alone, so each connection stalls after its own first
        // answer.
        bool Answered = false;
        // A stalled connection reads nothing: what comes waits in the
        // system's buffers until Heal. Only the client's closing is seen.
        const auto Stalled = [&] { return Mode == StallAfterFirstAnswer && Answered && !Healed; };
        char Buffer[65536];
        for (;;) {
            bool Holding = false;
            {
                const std::lock_guard<std::mutex> Guard(Lock);
                if (Stopping)
                    break;
                Holding = Stalled();
            }
            // While holding, POLLIN is not asked for, since unread data would make poll return at
            // once over and over. POLLRDHUP still reports the client's closing without reading
            // what it sent before.
            pollfd Polls[3] = {{Client, static_cast<short>(Holding ? POLLRDHUP : POLLIN), 0},
                               {Server, static_cast<short>(Holding ? 0 : POLLIN), 0},
                               {Wake[0], POLLIN, 0}};
            // Heal does not write to the wake pipe, so the limit of 100 ms bounds how long a
            // stalled connection takes to notice it. After an interrupted poll the revents are
            // still zero, and the loop just goes round again.
            if (::poll(Polls, 3, 100) < 0 && errno != EINTR)
                break;
            if (Polls[2].revents != 0)
                break;
            if (Holding) {
                if ((Polls[0].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                    const std::lock_guard<std::mutex> Guard(Lock);
                    ++ClientCloses;
                    Changed.notify_all();
                    break;
                }
                continue;
            }
            // Any event counts, not only POLLIN: after a hang-up or an error, recv returns 0 or
            // less and the connection ends below.
            if (Polls[0].revents != 0) {
                const ssize_t Read = ::recv(Client, Buffer, sizeof Buffer, 0);
                if (Read <= 0) {
                    const std::lock_guard<std::mutex> Guard(Lock);
                    ++ClientCloses;
                    Changed.notify_all();
                    break;
                }
                if (!WriteAll(Server, Buffer, static_cast<std::size_t>(Read)))
                    break;
            }
            if (Polls[1].revents != 0) {
                const ssize_t Read = ::recv(Server, Buffer, sizeof Buffer, 0);
                if (Read <= 0)
                    break;
                // Called without Lock, so the callback may block or use the relay's own methods
                // without holding up other connections.
                if (!Answered && OnFirstAnswer)
                    OnFirstAnswer();
                if (!WriteAll(Client, Buffer, static_cast<std::size_t>(Read)))
                    break;
                // Counted only after the bytes were sent on, so WaitForFirstAnswers returns once
                // the answer is on its way to the client. The answer is whatever the first recv
                // brought, at most 65536 bytes; in stall mode the rest is held from the next round
                // on.
                if (!Answered) {
                    const std::lock_guard<std::mutex> Guard(Lock);
                    Answered = true;
                    ++FirstAnswers;
                    Changed.notify_all();
                }
            }
        }
        ::close(Server);
        ::close(Client);
        // Both sockets are closed before Open goes down, so WaitForNoConnections cannot return
        // while this thread still holds one.
        const std::lock_guard<std::mutex> Guard(Lock);
        --Open;
        Changed.notify_all();
    }

    void Accept()
    {
        for (;;) {
            pollfd Polls[2] = {{Listener, POLLIN, 0}, {Wake[0], POLLIN, 0}};
            // Waits without a limit, so only a new connection, a signal or the wake pipe ends it.
            if (::poll(Polls, 2, -1) < 0 && errno != EINTR)
                return;
            if (Polls[1].revents != 0)
                return;
            if (Polls[0].revents == 0)
                continue;
            const int Client = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (Client < 0)
                continue;
            // Lock is held until the thread is stored, so Relay cannot lower Open before it was
            // raised, and the destructor cannot swap Threads halfway through.
            const std::lock_guard<std::mutex> Guard(Lock);
            ++Open;
            Threads.emplace_back([this, Client] { Relay(Client); });
        }
    }
};

TTcpRelay::TTcpRelay(uint16_t ServerPort, TMode Mode, std::function<void()> OnFirstAnswer,
                     const std::string &ListenAddress, uint16_t ListenPort)
    : FImpl(std::make_unique<TImpl>())
{
    FImpl->ServerPort = ServerPort;
    FImpl->Mode = Mode;
    FImpl->OnFirstAnswer = std::move(OnFirstAnswer);
    const sockaddr_in Address = AddressOf(ListenAddress, ListenPort);
    sockaddr_in Bound{};
    socklen_t Length = sizeof Bound;
    const int Yes = 1;
    FImpl->Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FImpl->Listener < 0 || ::setsockopt(FImpl->Listener, SOL_SOCKET, SO_REUSEADDR, &Yes, sizeof Yes) != 0 ||
        ::bind(FImpl->Listener, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0 ||
        ::listen(FImpl->Listener, 64) != 0 ||
        ::getsockname(FImpl->Listener, reinterpret_cast<sockaddr *>(&Bound), &Length) != 0 ||
        ::pipe2(FImpl->Wake, O_CLOEXEC) != 0) {
        // The message is taken before the descriptors are closed, because close may change errno.
        const std::string Error = std::strerror(errno);
        for (int Fd : {FImpl->Listener, FImpl->Wake[0], FImpl->Wake[1]})
            if (Fd >= 0)
                ::close(Fd);
        throw std::runtime_error("the relay cannot listen on " + ListenAddress + ": " + Error);
    }
    // Taken from getsockname, so that it is the real port even when ListenPort was 0.
    FImpl->Port = ntohs(Bound.sin_port);
    // Accept adds to Threads as soon as a client connects, so it must wait until its own entry is
    // in place.
    const std::lock_guard<std::mutex> Guard(FImpl->Lock);
    FImpl->Threads.emplace_back([this] { FImpl->Accept(); });
}

TTcpRelay::~TTcpRelay()
{
    {
        const std::lock_guard<std::mutex> Guard(FImpl->Lock);
        FImpl->Stopping = true;
        FImpl->Changed.notify_all();
    }
    (void)!::write(FImpl->Wake[1], "x", 1);
    // Joined without Lock, which the Relay threads need in order to finish. The first round
    // includes the accepting thread; a connection it added meanwhile is picked up by the next
    // round, and after that nothing can be added. The wake byte is never read, so it stays visible
    // to every thread.
    for (;;) {
        std::vector<std::thread> Threads;
        {
            const std::lock_guard<std::mutex> Guard(FImpl->Lock);
            Threads.swap(FImpl->Threads);
        }
        if (Threads.empty())
            break;
        for (std::thread &Thread : Threads)
            Thread.join();
    }
    for (int Fd : {FImpl->Listener, FImpl->Wake[0], FImpl->Wake[1]})
        ::close(Fd);
}

uint16_t TTcpRelay::Port() const
{
    return FImpl->Port;
}

void TTcpRelay::Heal()
{
    const std::lock_guard<std::mutex> Guard(FImpl->Lock);
    FImpl->Healed = true;
    FImpl->Changed.notify_all();
}

bool TTcpRelay::WaitForFirstAnswers(int Count) const
{
    std::unique_lock<std::mutex> Guard(FImpl->Lock);
    return FImpl->Changed.wait_for(Guard, std::chrono::minutes(1), [&] { return FImpl->FirstAnswers >= Count; });
}

bool TTcpRelay::WaitForClientCloses(int Count, std::chrono::milliseconds Timeout) const
{
    std::unique_lock<std::mutex> Guard(FImpl->Lock);
    return FImpl->Changed.wait_for(Guard, Timeout, [&] { return FImpl->ClientCloses >= Count; });
}

} // namespace kelm::test

namespace kelm::test {

bool TTcpRelay::WaitForNoConnections() const
{
    // Also true before the first connection has been accepted, so a caller has to know first that
    // one was made, for example through WaitForFirstAnswers.
    std::unique_lock<std::mutex> Guard(FImpl->Lock);
    return FImpl->Changed.wait_for(Guard, std::chrono::minutes(1), [&] { return FImpl->Open == 0; });
}

} // namespace kelm::test
