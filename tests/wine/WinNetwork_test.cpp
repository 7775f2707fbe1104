// The Windows name lookups and connection probes of the platform layer,
// against Winsock (under Wine on the build machines) and a loopback
// listener of this program's own: numeric addresses, which are converted on
// the calling thread, and host names, which are looked up on a helper
// thread within the caller's deadline.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "WinLoopback.h"
#include "platform/Network.h"

namespace {

using namespace std::chrono_literals;
using kelm::TLookupResult;
using kelm::TProbeResult;

constexpr auto Limit = 10s; // a failure limit, not a measure

// A TCP listener on 127.0.0.1 that never accepts (the system completes the
// connections into its backlog), or a port that refuses: bound, not
// listened on, and held, so that no other test's socket takes it meanwhile.
class TListener {
public:
    explicit TListener(bool Listening)
    {
        WSADATA Data;
        WSAStartup(MAKEWORD(2, 2), &Data);
        const kelm::wintest::TLoopbackSocket Bound = kelm::wintest::BindLoopback(SOCK_STREAM, Listening ? 8 : 0);
        FSocket = Bound.Socket;
        FPort = std::to_string(Bound.Port);
    }
    ~TListener()
    {
        if (FSocket != INVALID_SOCKET)
            closesocket(FSocket);
        WSACleanup();
    }
    TListener(const TListener &) = delete;
    TListener &operator=(const TListener &) = delete;

    const std::string &Port() const { return FPort; }

private:
    SOCKET FSocket = INVALID_SOCKET;
    std::string FPort;
};

// A name under .invalid never resolves, but a machine whose name service
// cannot be reached may say so only by not answering in time.
constexpr const char *UnknownName = "no-such-host.invalid";

struct TProbeCase {
    const char *Host;
    bool Listening;
    TProbeResult Expected;
    bool MayTimeOut;
};

const TProbeCase ProbeCases[] = {
    {"127.0.0.1", true, TProbeResult::Accepted, false},
    {"localhost", true, TProbeResult::Accepted, false},
    {"127.0.0.1", false, TProbeResult::Failed, false},
    {UnknownName, true, TProbeResult::Failed, true},
};

TEST(WinNetwork, ProbesAcceptRefuseAndUnknownNames)
{
    for (const TProbeCase &Case : ProbeCases) {
        SCOPED_TRACE(std::string(Case.Host) + (Case.Listening ? " listening" : " closed"));
        TListener Listener(Case.Listening);
        const TProbeResult Result =
            kelm::ProbeTcpServer(Case.Host, Listener.Port(), kelm::TAddressFamily::Any, Limit).Result;
        if (!(Case.MayTimeOut && Result == TProbeResult::TimedOut)) {
            EXPECT_EQ(Result, Case.Expected);
        }
    }
}

TEST(WinNetwork, LookupsGiveSocketAddressesOfTheirType)
{
    for (const char *Host : {"127.0.0.1", "localhost", "::1"}) {
        for (const int Type : {SOCK_STREAM, SOCK_DGRAM}) {
            SCOPED_TRACE(std::string(Host) + (Type == SOCK_STREAM ? " stream" : " datagram"));
            std::vector<kelm::TSocketAddress> Addresses;
            ASSERT_EQ(kelm::LookupAddresses(Host, "514", Type, Limit, Addresses), TLookupResult::Found);
            ASSERT_FALSE(Addresses.empty());
            for (const kelm::TSocketAddress &Address : Addresses) {
                EXPECT_EQ(Address.SocketType, Type);
                EXPECT_TRUE(Address.Family == AF_INET || Address.Family == AF_INET6);
                ASSERT_GE(Address.Address.size(), sizeof(sockaddr_in));
                const auto *Socket = reinterpret_cast<const sockaddr_in *>(Address.Address.data());
                EXPECT_EQ(ntohs(Socket->sin_port), 514); // same place in sockaddr_in6
            }
        }
    }
    std::vector<kelm::TSocketAddress> Addresses;
    EXPECT_NE(kelm::LookupAddresses(UnknownName, "514", SOCK_DGRAM, Limit, Addresses), TLookupResult::Found);
    EXPECT_TRUE(Addresses.empty());
}

} // namespace
