// Sockets of a Windows test's own on free loopback ports.
// The twin of support/Loopback.h, kept apart: sharing would put Winsock's
// SOCKET into the interface.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kelm::wintest {

struct TLoopbackSocket {
    SOCKET Socket = INVALID_SOCKET;
    uint16_t Port = 0;
};

// A socket of Type (SOCK_STREAM or SOCK_DGRAM) bound to 127.0.0.1 on a port
// the system chose, listening with Backlog when that is above 0. Winsock
// must have been started. Throws std::runtime_error when it cannot be made.
inline TLoopbackSocket BindLoopback(int Type, int Backlog)
{
    TLoopbackSocket Result;
    Result.Socket = socket(AF_INET, Type, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int Length = sizeof Address;
    if (Result.Socket == INVALID_SOCKET || bind(Result.Socket, reinterpret_cast<sockaddr *>(&Address), Length) != 0 ||
        getsockname(Result.Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0 ||
        (Backlog > 0 && listen(Result.Socket, Backlog) != 0)) {
        const int Error = WSAGetLastError();
        if (Result.Socket != INVALID_SOCKET)
            closesocket(Result.Socket);
        throw std::runtime_error("cannot bind a loopback socket: " + std::to_string(Error));
    }
    Result.Port = ntohs(Address.sin_port);
    return Result;
}

} // namespace kelm::wintest
