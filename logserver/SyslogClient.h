// The connection to one syslog server, over UDP or TCP.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "SyslogMessage.h"

namespace vantrel {

enum class TTransport { Udp, Tcp };

struct TServerAddress {
    TTransport Transport = TTransport::Udp;
    std::string Host; // a name or a numeric address, without brackets
    std::string Port; // decimal, 1 to 65535
};

inline constexpr std::string_view DefaultSyslogPort = "514";

// Reads "host", "host:port", "udp://host:port" or "tcp://host:port" (the
// scheme in any case, an IPv6 address in brackets, a bare IPv6 address
// without port). Without a scheme the transport is UDP; without a port it is
// 514. False, leaving Address unspecified, when the name is malformed.
bool ParseServerName(std::string_view Name, TServerAddress &Address);

// A socket descriptor; closed when destroyed. Not copyable, movable.
class TSocket {
public:
    TSocket() = default;
    explicit TSocket(int Descriptor) noexcept : FDescriptor(Descriptor) {}
    ~TSocket() { Close(); }
    TSocket(TSocket &&Other) noexcept;
    TSocket &operator=(TSocket &&Other) noexcept;
    TSocket(const TSocket &) = delete;
    TSocket &operator=(const TSocket &) = delete;

    int Get() const noexcept { return FDescriptor; }
    bool Valid() const noexcept { return FDescriptor >= 0; }
    void Close() noexcept;

private:
    int FDescriptor = -1;
};

// Sends messages to the server named at Open. UDP: one datagram per message.
// TCP: octet-counting framing (RFC 6587), one connection, reopened by the
// first message after it broke. A failed connection attempt (resolution,
// refusal, time-out) is repeated no sooner than Timeout later; the messages
// in between are refused at once. Every operation may be called from any
// thread; Send calls run one at a time.
class TSyslogClient {
public:
    // Parses ServerName and tries to connect. False when the name is
    // malformed (every Send is then refused) or the server cannot be reached
    // now (Send tries again). Closes an earlier connection first.
    bool Open(std::string_view ServerName, std::chrono::milliseconds Timeout);
    // Closes the connection; Send refuses everything until the next Open.
    void Close() noexcept;

    // Builds the message and hands it to the socket, waiting at most the
    // timeout for room in it. True when the whole message was handed over;
    // false when it was not (no connection, refused, timed out, too long for
    // a datagram), after which it was not sent.
    bool Send(double Time, std::string_view HostExeName, std::string_view ModuleFileName, std::string_view Prefix,
              std::string_view Message);

private:
    using TClock = std::chrono::steady_clock;

    bool ConnectLocked();
    bool ConnectedLocked();
    bool SendDatagramLocked(std::string_view Message);
    bool SendFrameLocked(std::string_view Message);

    std::mutex FLock; // guards every field below and the socket's use
    bool FOpen = false;
    TServerAddress FAddress;
    std::chrono::milliseconds FTimeout{500};
    TOrigin FOrigin;
    TSocket FSocket;
    TClock::time_point FNextAttempt{};
};

} // namespace vantrel
