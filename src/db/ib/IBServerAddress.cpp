/*
 * Parses a database name for the TCP server in it, and builds the same name with another host.
 * TcpServerOf tries the URL schemes first, then the form with the host before a colon, and passes
 * the node part to SplitNode, which separates host from port. The result keeps the host's offset
 * and length in the full name, so WithServerHost can replace it without parsing again. It must
 * therefore get the same name that the server was parsed from.
 */
#include "db/ib/IBServerAddress.h"

#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr std::string_view DefaultServerPort = "3050";

bool StartsWithNoCase(std::string_view Text, std::string_view Start) noexcept
{
    return Text.size() >= Start.size() && SameText(Text.substr(0, Start.size()), Start);
}

// "host", "host:port" or "[v6]", "[v6]:port" (PortSeparator ':'), or the
// same with '/' before the port; Node starts at NodeStart in the name.
std::optional<TIBServerAddress> SplitNode(std::string_view Node, std::size_t NodeStart, char PortSeparator)
{
    TIBServerAddress Server;
    Server.HostStart = NodeStart;
    std::string_view Port;
    if (!Node.empty() && Node.front() == '[') {
        const std::size_t Close = Node.find(']');
        if (Close == std::string_view::npos)
            return std::nullopt;
        Server.Host = std::string(Node.substr(1, Close - 1));
        Server.HostLength = Close + 1;
        const std::string_view Rest = Node.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != PortSeparator)
                return std::nullopt;
            Port = Rest.substr(1);
        }
    } else {
        // With no separator, find gives npos, so substr takes the whole node as the host and Port
        // stays empty.
        const std::size_t Separator = Node.find(PortSeparator);
        Server.Host = std::string(Node.substr(0, Separator));
        Server.HostLength = Server.Host.size();
        if (Separator != std::string_view::npos)
            Port = Node.substr(Separator + 1);
    }
    if (Server.Host.empty() || Server.Host.find_first_of("/\\:") != std::string::npos)
        return std::nullopt;
    // A separator with nothing after it counts as no port: "db1:" gets the default just as "db1"
    // does. The port's text is not checked to be a number.
    Server.Port = Port.empty() ? std::string(DefaultServerPort) : std::string(Port);
    return Server;
}

} // namespace

std::optional<TIBServerAddress> TcpServerOf(std::string_view DatabaseName)
{
    struct TScheme {
        std::string_view Text;
        TAddressFamily Family;
    };
    for (const TScheme &Scheme : {TScheme{"inet://", TAddressFamily::Any}, TScheme{"inet4://", TAddressFamily::IPv4},
                                  TScheme{"inet6://", TAddressFamily::IPv6}}) {
        if (StartsWithNoCase(DatabaseName, Scheme.Text)) {
            const std::string_view Rest = DatabaseName.substr(Scheme.Text.size());
            const std::size_t Slash = Rest.find('/', Rest.empty() || Rest.front() != '[' ? 0 : Rest.find(']'));
            if (Slash == std::string_view::npos)
                return std::nullopt;
            std::optional<TIBServerAddress> Server = SplitNode(Rest.substr(0, Slash), Scheme.Text.size(), ':');
            if (Server)
                Server->Family = Scheme.Family;
            return Server;
        }
    }
    if (DatabaseName.find("://") != std::string_view::npos || StartsWithNoCase(DatabaseName, "\\\\"))
        return std::nullopt;
    // The first colon ends the node and later ones belong to the path: "db1/3051:C:\x.fdb" has the
    // node "db1/3051". A colon at 0 or 1 yields no server, so this form cannot name a one-letter
    // host.
    std::size_t Colon = DatabaseName.find(':');
    if (!DatabaseName.empty() && DatabaseName.front() == '[') {
        const std::size_t Close = DatabaseName.find(']');
        Colon = Close == std::string_view::npos ? std::string_view::npos : DatabaseName.find(':', Close);
    }
    // No node, or a drive letter.
    if (Colon == std::string_view::npos || Colon < 2)
        return std::nullopt;
    return SplitNode(DatabaseName.substr(0, Colon), 0, '/');
}

std::string WithServerHost(std::string_view DatabaseName, const TIBServerAddress &Server, std::string_view Address)
{
    std::string Name(DatabaseName.substr(0, Server.HostStart));
    // Address must come without brackets, since a colon in it adds a pair.
    if (Address.find(':') != std::string_view::npos)
        Name.append(1, '[').append(Address).append(1, ']');
    else
        Name.append(Address);
    // Port and path are kept as they were: "db1/3051:/d" with the address "db2" becomes
    // "db2/3051:/d".
    return Name.append(DatabaseName.substr(Server.HostStart + Server.HostLength));
}

} // namespace kelm
