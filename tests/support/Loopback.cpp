#include "support/Loopback.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kelm::test {

uint16_t FreeLoopbackPort(int Type)
{
    const int Socket = ::socket(AF_INET, Type, 0);
    if (Socket < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in Address = LoopbackAddress(0);
    socklen_t Length = sizeof Address;
    if (::bind(Socket, reinterpret_cast<sockaddr *>(&Address), sizeof Address) != 0 ||
        ::getsockname(Socket, reinterpret_cast<sockaddr *>(&Address), &Length) != 0) {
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

} // namespace kelm::test
