// Loopback ports for the servers that tests and fuzz targets start or miss.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>

namespace kelm::test {

// A loopback port that nothing of the socket type Type (SOCK_STREAM,
// SOCK_DGRAM) is bound to at this moment. Throws std::runtime_error when the
// system gives none. Only at this moment: any other socket may be given it
// next. A port that must stay refused is a TUnansweringServer::Refusing, a
// server's port named in its configuration a TServerPort
// (support/ServerPort.h).
uint16_t FreeLoopbackPort(int Type = SOCK_STREAM);

// 127.0.0.1:Port.
sockaddr_in LoopbackAddress(uint16_t Port);

// True when something accepts a TCP connection on 127.0.0.1:Port.
bool LoopbackAccepts(uint16_t Port);

// A TCP server on a free loopback port that never answers, in one of these
// ways, for the life of the object:
// - Silent: it accepts every connection and never reads or writes, as a
//   server that hangs after accepting does;
// - Unreachable: it accepts nothing and its queue of connections is full, so
//   the system drops every new connection request (a connecting client waits
//   as for a host whose network drops packets);
// - OneSlot: it accepts nothing and its queue takes exactly one connection:
//   the first comes in (a client's probe), the system drops every request
//   after it (that client waits in its connect), as a server whose queue
//   overflows;
// - Dropping, Resetting: it accepts every connection and closes it at once,
//   with a reset for Resetting;
// - Refusing: the port is bound but not listened on, so every connection is
//   refused, and no other server (nor a client's own end) can take the port
//   meanwhile, as one found free and let go could be.
class TUnansweringServer {
public:
    enum TKind { Silent, Unreachable, OneSlot, Dropping, Resetting, Refusing };
    // On Address (a numeric IPv4 loopback address) at Port (0: a free one).
    // Throws std::runtime_error when the sockets cannot be made.
    explicit TUnansweringServer(TKind Kind, const std::string &Address = "127.0.0.1", uint16_t Port = 0);
    ~TUnansweringServer();
    TUnansweringServer(const TUnansweringServer &) = delete;
    TUnansweringServer &operator=(const TUnansweringServer &) = delete;

    uint16_t Port() const { return FPort; }
    // The connections accepted so far.
    int Accepted() const;

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
    uint16_t FPort = 0;
};

} // namespace kelm::test
