// The TCP server that a database name names, and the name with another host.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Network.h"

namespace kelm {

// The TCP server that a database name of the client's forms names:
// "inet://host[:port]/path" (also inet4://, inet6://), "host[/port]:path",
// an IPv6 address in brackets in either form; the port defaults to 3050.
// None for a local file, a drive letter ("C:\..."), the other protocols
// (xnet://, wnet://, "\\server\path") and names that fit no form.
struct TIBServerAddress {
    std::string Host;
    std::string Port;
    TAddressFamily Family = TAddressFamily::Any; // inet4:// and inet6:// ask for one
    // Where the host stands in the database name, its brackets included.
    std::size_t HostStart = 0;
    std::size_t HostLength = 0;
};
std::optional<TIBServerAddress> TcpServerOf(std::string_view DatabaseName);
// DatabaseName, whose server is Server, naming the host Address (a numeric
// address, put in brackets when it is an IPv6 one) instead.
std::string WithServerHost(std::string_view DatabaseName, const TIBServerAddress &Server, std::string_view Address);

} // namespace kelm
