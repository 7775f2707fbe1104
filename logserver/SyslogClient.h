// The connection to one syslog server, over UDP or TCP.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "SyslogMessage.h"
#include "platform/Socket.h"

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

// Sends messages to the server named at the first Open. UDP: one datagram
// per message. TCP: octet-counting framing (RFC 6587), one connection.
//
// No message waits long: a connection attempt (name resolution included)
// waits at most the time-out and runs without the client's lock, while the
// messages offered meanwhile by other threads are refused at once; after a
// failed attempt, a connection found closed by the server or a send that
// found no room in time, the next attempt comes no sooner than the time-out
// after it, and the messages until then are refused at once. A send waits at
// most the time-out for room in the socket.
//
// Open and Close are counted, so that several users of the library (two
// modules in one host) share the connection and the last Close ends it; the
// first Open names the server, later ones only count. Every operation may
// be called from any thread; Send calls use the socket one at a time.
class TSyslogClient {
public:
    // The first Open parses ServerName and tries to connect; later ones add
    // a user. True when connected now. A malformed first name leaves the
    // client refusing every Send until the last Close.
    bool Open(std::string_view ServerName, std::chrono::milliseconds Timeout);
    // Removes a user; the last one closes the connection, after waiting for
    // an attempt in progress (at most the time-out).
    void Close() noexcept;

    // Builds the message and hands it to the socket. True when the whole
    // message was handed over; false when it was not (no connection, a
    // connection closed by the server, refused, timed out), after which it
    // was not sent.
    bool Send(double Time, std::string_view HostExeName, std::string_view ModuleFileName, std::string_view Prefix,
              std::string_view Message);

private:
    using TClock = std::chrono::steady_clock;

    // Makes one connection attempt with the lock released; true when
    // connected. Called with Guard holding FLock and FConnecting false.
    bool AttemptLocked(std::unique_lock<std::mutex> &Guard);
    // False, closing the socket, when the server has closed the connection.
    bool StillConnectedLocked();
    void DropLocked();
    bool SendDatagramLocked(std::string_view Message);
    bool SendFrameLocked(std::string_view Message);

    std::mutex FLock; // guards every field below and the socket's use
    std::condition_variable FAttemptEnded;
    int FUsers = 0;
    bool FUsable = false; // a well-formed server name was given
    TServerAddress FAddress;
    std::chrono::milliseconds FTimeout{500};
    TOrigin FOrigin;
    kelm::TSocket FSocket;
    bool FConnecting = false; // an attempt runs without the lock
    TClock::time_point FNextAttempt{};
};

} // namespace vantrel
