#include "support/Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelm::test {

// Binding to port 0 lets the system choose, and getsockname tells what it chose. Nothing reserves
// the port after the socket is closed, so it should be used soon.
uint16_t FreeLoopbackPort(int Type)
{
    const int Socket = ::socket(AF_INET, Type, 0);
    if (Socket < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in Address = LoopbackAddress(0);
    socklen_t Length = sizeof Address;
    if (::bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
        ::getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
        // The text is taken before close, which may change errno.
        const std::string Error = std::strerror(errno);
        ::close(Socket);
        throw std::runtime_error("cannot find a free loopback port: " + Error);
    }
    ::close(Socket);
    return ntohs(Address.sin_port);
}

sockaddr_in LoopbackAddress(uint16_t Port)
{
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(Port);
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return Address;
}

// The system finishes the handshake for a listening socket, so this is true even if the listener's
// program never calls accept. It is also false when no socket can be made.
bool LoopbackAccepts(uint16_t Port)
{
    const int Socket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (Socket < 0)
        return false;
    const sockaddr_in Address = LoopbackAddress(Port);
    const bool Connected = ::connect(Socket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) == 0;
    ::close(Socket);
    return Connected;
}

// Descriptors start at -1, meaning not open. If the server's constructor throws half-way, this
// object is still destroyed and closes just what was opened.
struct TUnansweringServer::TImpl {
    int Listener = -1;
    int Wake[2] = {-1, -1}; // written at destruction to end the thread
    std::vector<int> Held;  // connections kept open, never read
    std::atomic<int> Accepted{0};
    std::thread Thread;

    // The order matters: poll waits without a time limit, so the byte must be written before the
    // join, and the thread uses Held and the descriptors until it has ended.
    ~TImpl()
    {
        if (Wake[1] >= 0)
            (void)!::write(Wake[1], "x", 1);
        if (Thread.joinable())
            Thread.join();
        for (int Fd : Held)
            ::close(Fd);
        for (int Fd : {Listener, Wake[0], Wake[1]})
            if (Fd >= 0)
                ::close(Fd);
    }

    // Accepts until woken; keeps, closes or resets what it accepts.
    void Serve(TKind Kind)
    {
        for (;;) {
            // Built anew on each turn, so after an interrupted poll both revents are 0 and the
            // loop simply waits again.
            pollfd Polls[2] = {{Listener, POLLIN, 0}, {Wake[0], POLLIN, 0}};
            if (::poll(Polls, 2, -1) < 0 && errno != EINTR)
                return;
            // Checked before the listener, so waiting connections cannot delay the end.
            if ((Polls[1].revents & POLLIN) != 0)
                return;
            if ((Polls[0].revents & POLLIN) == 0)
                continue;
            const int Connection = ::accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (Connection < 0)
                continue;
            ++Accepted;
            // Closing the connection would show the client an end of data; holding it open leaves
            // the client waiting.
            if (Kind == Silent) {
                Held.push_back(Connection);
                continue;
            }
            if (Kind == Resetting) {
                // Lingering switched on with a time of 0 makes close send a reset instead of an
                // orderly end.
                const linger Abort{1, 0};
                ::setsockopt(Connection, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
            }
            ::close(Connection);
        }
    }

    // Fills the listener's queue of finished connections, which is never
    // emptied: the connection requests after them get no answer.
    void FillQueue(const sockaddr_in &Address)
    {
        for (int Try = 0; Try < 64; ++Try) {
            // A listener's TCP_INFO holds the length of its queue of
            // finished connections and the queue's limit: once the length
            // is past the limit, the system drops every connection request.
            tcp_info Info{};
            socklen_t Length = sizeof Info;
            if (::getsockopt(Listener, IPPROTO_TCP, TCP_INFO, &Info, &Length) != 0)
                throw std::runtime_error(std::string("TCP_INFO: ") + std::strerror(errno));
            // With a backlog of 0 the limit is 0: the first turn finds 0 > 0 false and adds a
            // client; with that connection queued, the next turn finds 1 > 0 and returns.
            if (Info.tcpi_unacked > Info.tcpi_sacked)
                return;
            const int Client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (Client < 0)
                throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
            // Stored before connecting, so the destructor closes it whichever way this method
            // ends.
            Held.push_back(Client);
            if (::connect(Client, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) == 0)
                continue;
            // Still waiting after this long: the queue was full already.
            pollfd Poll{Client, POLLOUT, 0};
            if (::poll(&Poll, 1, 2000) == 0)
                return;
        }
        throw std::runtime_error("the listener's queue of connections did not fill up");
    }
};

TUnansweringServer::TUnansweringServer(TKind Kind, const std::string &Host, uint16_t Port)
    : FImpl(std::make_unique<TImpl>())
{
    {
        FImpl->Listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in Address = LoopbackAddress(Port);
        if (::inet_pton(AF_INET, Host.c_str(), &Address.sin_addr) != 1)
            throw std::runtime_error("not a numeric IPv4 address: " + Host);
        socklen_t Length = sizeof Address;
        sockaddr_in Bound{};
        if (FImpl->Listener < 0 ||
            ::bind(FImpl->Listener, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0 ||
            (Kind != Refusing && ::listen(FImpl->Listener, Kind == Unreachable || Kind == OneSlot ? 0 : 64) != 0) ||
            ::getsockname(FImpl->Listener, reinterpret_cast<sockaddr *>(&Bound), &Length) != 0 ||
            ::pipe2(FImpl->Wake, O_CLOEXEC) != 0)
            throw std::runtime_error(std::string("cannot listen on loopback: ") + std::strerror(errno));
        FPort = ntohs(Bound.sin_port);
        if (Kind == Unreachable)
            FImpl->FillQueue(Bound);
        else if (Kind != Refusing && Kind != OneSlot)
            FImpl->Thread = std::thread([this, Kind] { FImpl->Serve(Kind); });
    }
}

// Defined here, where TImpl is complete, as unique_ptr needs that to delete it.
TUnansweringServer::~TUnansweringServer() = default;

// Stays 0 for Unreachable, whose connections wait in the queue and never reach Serve.
int TUnansweringServer::Accepted() const
{
    return FImpl->Accepted.load();
}

} // namespace kelm::test
