/*
 * Splits a server name into transport, host and port, and keeps one connection to that server,
 * shared by counted users. Send builds its message without the lock, then takes it again to use
 * the open socket or make a single attempt, and passes the text to the datagram or the framed
 * path. AttemptLocked gives up the lock while it resolves and connects, with FConnecting marking
 * that stretch for other threads. Failed attempts and dropped connections set FNextAttempt, which
 * holds Send back from trying again too soon.
 */
#include "SyslogClient.h"

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ModuleInfo.h"
#include "platform/Network.h"

namespace vantrel {

namespace {

constexpr std::string_view UdpScheme = "udp://";
constexpr std::string_view TcpScheme = "tcp://";
constexpr long MaxPort = 65535;

// Only Text is lowered, so Start has to be given in lower case.
bool StartsWithNoCase(std::string_view Text, std::string_view Start)
{
    if (Text.size() < Start.size())
        return false;
    for (std::size_t I = 0; I < Start.size(); ++I)
        if (std::tolower(static_cast<unsigned char>(Text[I])) != Start[I])
            return false;
    return true;
}

bool ValidPort(std::string_view Port)
{
    // Five digits at most keep Value at 99999 or less, so it cannot overflow before the range
    // check.
    if (Port.empty() || Port.size() > 5)
        return false;
    long Value = 0;
    for (char C : Port) {
        if (C < '0' || C > '9')
            return false;
        Value = Value * 10 + (C - '0');
    }
    return Value >= 1 && Value <= MaxPort;
}

bool ValidHost(std::string_view Host)
{
    if (Host.empty())
        return false;
    // Bytes above 127 fail on either kind of char: as negative values they are below the space, as
    // positive ones above '~'.
    for (char C : Host)
        if (C <= ' ' || C > '~' || C == '/' || C == '[' || C == ']')
            return false;
    return true;
}

std::string OwnHostName()
{
    return PrintableOrNil(kelm::LocalHostName(), MaxHostName);
}

} // namespace

bool ParseServerName(std::string_view Name, TServerAddress &Address)
{
    Address = TServerAddress();
    if (StartsWithNoCase(Name, TcpScheme)) {
        Address.Transport = TTransport::Tcp;
        Name.remove_prefix(TcpScheme.size());
    } else if (StartsWithNoCase(Name, UdpScheme)) {
        Name.remove_prefix(UdpScheme.size());
    }
    std::string_view Host = Name;
    std::string_view Port = DefaultSyslogPort;
    if (!Name.empty() && Name.front() == '[') {
        const std::size_t Close = Name.find(']');
        if (Close == std::string_view::npos)
            return false;
        // "[::1]:6514" gives the host "::1" and the port "6514"; "[::1]" keeps the default port,
        // and "[::1]6514" is refused.
        Host = Name.substr(1, Close - 1);
        const std::string_view Rest = Name.substr(Close + 1);
        if (!Rest.empty()) {
            if (Rest.front() != ':')
                return false;
            Port = Rest.substr(1);
        }
    } else if (const std::size_t Colon = Name.find(':'); Colon != std::string_view::npos &&
                                                         Name.find(':', Colon + 1) == std::string_view::npos) {
        // Exactly one colon separates host and port. A name with more, such as "fe80::1", stays
        // whole as a bare IPv6 address. "host:" yields an empty port, which ValidPort refuses.
        Host = Name.substr(0, Colon);
        Port = Name.substr(Colon + 1);
    }
    if (!ValidHost(Host) || !ValidPort(Port))
        return false;
    Address.Host = std::string(Host);
    Address.Port = std::string(Port);
    return true;
}

bool TSyslogClient::Open(std::string_view ServerName, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> Guard(FLock);
    // The user is counted even when the name is malformed or the connection fails, so an Open that
    // returned false still needs its Close.
    if (FUsers++ > 0)
        return FSocket.Valid();
    FUsable = ParseServerName(ServerName, FAddress);
    if (!FUsable)
        return false;
    FTimeout = Timeout;
    FOrigin = TOrigin{OwnHostName(), kelm::CurrentProcessId()};
    FNextAttempt = TClock::time_point{};
    return AttemptLocked(Guard);
}

void TSyslogClient::Close() noexcept
{
    std::unique_lock<std::mutex> Guard(FLock);
    if (FUsers == 0 || --FUsers > 0)
        return;
    // The wait releases FLock, which the running attempt must take again before it can clear
    // FConnecting.
    FAttemptEnded.wait(Guard, [this] { return !FConnecting; });
    FSocket.Close();
    FUsable = false;
}

bool TSyslogClient::Send(double Time, std::string_view HostExeName, std::string_view ModuleFileName,
                         std::string_view Prefix, std::string_view Message)
{
    TOrigin Origin;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        if (FUsers == 0 || !FUsable)
            return false;
        // A copy lets the message be formatted without holding up other threads. The users and the
        // name are checked again below, since a Close may have come in between.
        Origin = FOrigin;
    }
    const std::string Syslog = BuildSyslogMessage(Origin, Time, HostExeName, ModuleFileName, Prefix, Message);

    std::unique_lock<std::mutex> Guard(FLock);
    if (FUsers == 0 || !FUsable)
        return false;
    if (FSocket.Valid()) {
        // A connection that the server has closed is not used for this
        // message, nor replaced at once: the server is in trouble.
        if (!StillConnectedLocked())
            return false;
    } else if (FConnecting || TClock::now() < FNextAttempt || !AttemptLocked(Guard)) {
        // Refused while another thread connects, during the pause after a failure, or when this
        // call's own attempt fails. If that attempt succeeds, the same message goes out below.
        return false;
    }
    return FAddress.Transport == TTransport::Tcp ? SendFrameLocked(Syslog) : SendDatagramLocked(Syslog);
}

bool TSyslogClient::AttemptLocked(std::unique_lock<std::mutex> &Guard)
{
    FConnecting = true;
    // Copies, because the guarded fields must not be read once the lock is released.
    const TServerAddress Address = FAddress;
    const std::chrono::milliseconds Timeout = FTimeout;
    Guard.unlock();

    // Taken before the lookup, so that lookup and connections share one time-out: with 500 ms, a
    // lookup of 200 ms leaves 300 ms for all the addresses together.
    const TClock::time_point Deadline = TClock::now() + Timeout;
    kelm::TSocket Connected;
    std::vector<kelm::TSocketAddress> Addresses;
    const int SocketType =
        Address.Transport == TTransport::Tcp ? kelm::StreamSocketType() : kelm::DatagramSocketType();
    if (kelm::LookupAddresses(Address.Host, Address.Port, SocketType, Timeout, Addresses) ==
        kelm::TLookupResult::Found) {
        for (const kelm::TSocketAddress &Candidate : Addresses) {
            if (Connected.ConnectWithin(Candidate, Deadline) || TClock::now() >= Deadline)
                break;
        }
    }

    Guard.lock();
    // Changed and announced under the lock, so a waiting Close cannot miss it.
    FConnecting = false;
    FAttemptEnded.notify_all();
    if (!Connected.Valid()) {
        // Counted from the end of the attempt, not from its start.
        FNextAttempt = TClock::now() + FTimeout;
        return false;
    }
    // A Close that came meanwhile wants no connection.
    if (FUsers == 0)
        return false;
    FSocket = std::move(Connected);
    return true;
}

void TSyslogClient::DropLocked()
{
    FSocket.Close();
    FNextAttempt = TClock::now() + FTimeout;
}

bool TSyslogClient::StillConnectedLocked()
{
    if (FAddress.Transport != TTransport::Tcp)
        return true;
    // The server sends nothing: a readable socket has been closed or reset
    // by the other end, or holds data to throw away.
    if (!FSocket.PeerClosed())
        return true;
    DropLocked();
    return false;
}

bool TSyslogClient::SendDatagramLocked(std::string_view Message)
{
    // Fixed once before the loop, so that repeated waits do not add up beyond one time-out.
    const TClock::time_point Deadline = TClock::now() + FTimeout;
    for (;;) {
        const kelm::TSocket::TSendResult Result = FSocket.SendSome(Message.data(), Message.size());
        if (Result.Error == kelm::TSocket::TSendError::None)
            return Result.Sent == Message.size();
        if (Result.Error == kelm::TSocket::TSendError::WouldBlock && FSocket.WaitWritable(Deadline))
            continue;
        // The port-unreachable report of an earlier datagram, or no room in
        // time: this message is refused and the socket stays usable.
        // Anything else reopens it, after the time-out.
        if (Result.Error == kelm::TSocket::TSendError::Broken)
            DropLocked();
        return false;
    }
}

bool TSyslogClient::SendFrameLocked(std::string_view Message)
{
    // The count covers the message alone, not itself or the space: 120 bytes go out as "120 " and
    // the message, 124 bytes in all.
    std::string Frame = std::to_string(Message.size());
    Frame += ' ';
    Frame += Message;

    const TClock::time_point Deadline = TClock::now() + FTimeout;
    std::size_t Done = 0;
    while (Done < Frame.size()) {
        const kelm::TSocket::TSendResult Result = FSocket.SendSome(Frame.data() + Done, Frame.size() - Done);
        // A stream socket may take only part of the frame; Done marks where the next send goes on.
        // A send without error that took 0 bytes counts as a failure, so the loop cannot spin.
        if (Result.Error == kelm::TSocket::TSendError::None && Result.Sent > 0) {
            Done += Result.Sent;
            continue;
        }
        if (Result.Error == kelm::TSocket::TSendError::WouldBlock && FSocket.WaitWritable(Deadline))
            continue;
        // Timed out or broken. A frame cut short would run into the next
        // one, and a server that takes nothing in time holds up every line:
        // the connection is dropped, and tried again after the time-out.
        DropLocked();
        return false;
    }
    return true;
}

} // namespace vantrel
