// The module's lines through the built Vantrel.dll to a syslog listener of
// this program's own on loopback, over UDP and TCP: the host's INI file
// beside this program names the server for KELMSetup.dll, Vantrel.dll lies
// beside this program (the host executable), and a line the server took is
// not in the module's log file. A server that refuses the connection gets
// nothing, and the lines go to the file.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "WinLoopback.h"
#include "WithFbServer.h"
#include "support/HostFiles.h"
#include "support/ModuleLogs.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

constexpr auto ReceiveLimit = std::chrono::seconds(60); // a failure limit, not a measure

// A loopback listener that collects what it is sent: each datagram, or the
// bytes of each TCP connection, in Received. (The Linux test runs rsyslog
// itself; here the listener is the program's own, on Winsock.)
class TSyslogListener {
public:
    explicit TSyslogListener(bool Tcp) : FTcp(Tcp)
    {
        WSADATA Data;
        if (WSAStartup(MAKEWORD(2, 2), &Data) != 0)
            throw std::runtime_error("WSAStartup failed");
        const TLoopbackSocket Bound = BindLoopback(Tcp ? SOCK_STREAM : SOCK_DGRAM, Tcp ? 4 : 0);
        FSocket = Bound.Socket;
        FPort = Bound.Port;
        FThread = std::thread([this] { Run(); });
    }
    ~TSyslogListener()
    {
        FStop = true;
        FThread.join();
        closesocket(FSocket);
        WSACleanup();
    }
    TSyslogListener(const TSyslogListener &) = delete;
    TSyslogListener &operator=(const TSyslogListener &) = delete;

    unsigned Port() const { return FPort; }

    // Waits until Needle has come (or the limit passes); all that came.
    std::string WaitFor(const std::string &Needle)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        FChanged.wait_for(Guard, ReceiveLimit, [&] { return FReceived.find(Needle) != std::string::npos; });
        return FReceived;
    }

private:
    // Whether Socket has something to read within a tenth of a second.
    static bool Readable(SOCKET Socket)
    {
        fd_set Set;
        FD_ZERO(&Set);
        FD_SET(Socket, &Set);
        timeval Wait{0, 100000};
        return select(0, &Set, nullptr, nullptr, &Wait) > 0;
    }

    void Add(const char *Data, int Size)
    {
        {
            const std::lock_guard<std::mutex> Guard(FLock);
            FReceived.append(Data, static_cast<size_t>(Size));
            if (!FTcp)
                FReceived += '\n'; // one line per datagram
        }
        FChanged.notify_all();
    }

    void Run()
    {
        std::vector<char> Buffer(65536);
        SOCKET Connection = INVALID_SOCKET;
        while (!FStop) {
            if (FTcp && Connection == INVALID_SOCKET) {
                if (Readable(FSocket))
                    Connection = accept(FSocket, nullptr, nullptr);
                continue;
            }
            const SOCKET From = FTcp ? Connection : FSocket;
            if (!Readable(From))
                continue;
            const int Read = recv(From, Buffer.data(), static_cast<int>(Buffer.size()), 0);
            if (Read > 0) {
                Add(Buffer.data(), Read);
            } else if (FTcp) {
                closesocket(Connection);
                Connection = INVALID_SOCKET;
            }
        }
        if (Connection != INVALID_SOCKET)
            closesocket(Connection);
    }

    const bool FTcp;
    SOCKET FSocket = INVALID_SOCKET;
    unsigned FPort = 0;
    std::atomic<bool> FStop{false};
    std::mutex FLock; // guards FReceived
    std::condition_variable FChanged;
    std::string FReceived;
    std::thread FThread;
};

// A TCP stream of octet-counted frames as one message a line; false when
// the stream is not exactly a run of whole frames.
bool Unframe(const std::string &Stream, std::string &Messages)
{
    size_t At = 0;
    while (At < Stream.size()) {
        const size_t Blank = Stream.find(' ', At);
        if (Blank == std::string::npos || Blank == At || Blank - At > 6)
            return false;
        const size_t Length = std::stoul(Stream.substr(At, Blank - At));
        if (Blank + 1 + Length > Stream.size())
            return false;
        Messages += Stream.substr(Blank + 1, Length) + "\n";
        At = Blank + 1 + Length;
    }
    return true;
}

// One module start, marker request and stop, with the log server named
// ServerName in the host's INI file for the module file KELMSetup.dll: the
// marker's tag, and the messages of the module's log file.
struct TModuleRun {
    std::string Tag;
    std::vector<std::string> FileMessages;
};

TModuleRun RunModule(const std::string &ServerName)
{
    const THostIni Ini("[Debug]\r\nKELMSetup.dll=" + ServerName + "\r\n");
    TModuleRun Run{UniqueTag(), {}};
    TTestModule Copy(TCopyPlace{.FileName = "KELMSetup.dll"});
    Copy.WriteSettings(SettingsFor(Env("KELM_TEST_ROWS_DB")));
    Copy.Start();
    const std::string Marker = MarkerText(Run.Tag);
    Copy.Send(1, Request(Marker));
    Copy.RepliesBefore(MarkerReply(Marker));
    Copy.Unload();
    Run.FileMessages = Copy.LogMessages();
    return Run;
}

struct TServerCase {
    bool Tcp;
    const char *Host;
};

// A host name too: its lookup runs on a helper thread, which the module's
// load hook (under the loader lock) could not wait for; the binding comes
// with the first line.
const TServerCase ServerCases[] = {{false, "127.0.0.1"}, {true, "127.0.0.1"}, {true, "localhost"}};

TEST(LogServer, TheModulesLinesGoThroughVantrelDllToTheSyslogServer)
{
    for (const TServerCase &Case : ServerCases) {
        const bool Tcp = Case.Tcp;
        SCOPED_TRACE(std::string(Tcp ? "tcp " : "udp ") + Case.Host);
        TSyslogListener Listener(Tcp);
        const TModuleRun Run =
            RunModule(std::string(Tcp ? "tcp://" : "udp://") + Case.Host + ":" + std::to_string(Listener.Port()));
        std::string Received = Listener.WaitFor("Finalize_Plugin");
        if (Tcp) {
            std::string Messages;
            ASSERT_TRUE(Unframe(Received, Messages)) << Received;
            Received = Messages;
        }

        // RFC 5424 messages from the module: priority local0.info, version 1,
        // an ISO time stamp with its offset, the module's file name as the
        // application, this process's id, the host executable named.
        const std::vector<std::string> Lines = LinesWith(Received, "MSG: " + MarkerText(Run.Tag));
        ASSERT_EQ(Lines.size(), 1u) << Received;
        const std::string &Line = Lines.front();
        ASSERT_EQ(Line.rfind("<134>1 ", 0), 0u) << Line;
        const std::string Fields = Line.substr(7);
        EXPECT_EQ(Fields[4], '-');
        EXPECT_EQ(Fields[10], 'T');
        EXPECT_NE(Fields.find(" KELMSetup.dll " + std::to_string(GetCurrentProcessId()) + " "), std::string::npos)
            << Line;
        EXPECT_NE(Fields.find("[origin@32473 exe=\"LogServer_test.exe\"]"), std::string::npos) << Line;
        EXPECT_NE(Received.find("Init_Plugin"), std::string::npos);

        // Taken by the server: not in the file.
        EXPECT_EQ(CountContaining(Run.FileMessages, MarkerText(Run.Tag)), 0u);
    }
}

TEST(LogServer, LinesThatNoServerTakesGoToTheFile)
{
    // A port bound but not listened on: the connection is refused, and no
    // other test's server (nor the module's own end) takes the port meanwhile.
    WSADATA Data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &Data), 0);
    const TLoopbackSocket Refusing = BindLoopback(SOCK_STREAM, 0);
    const TModuleRun Run = RunModule("tcp://127.0.0.1:" + std::to_string(Refusing.Port));
    closesocket(Refusing.Socket);
    WSACleanup();
    EXPECT_EQ(CountContaining(Run.FileMessages, "MSG: " + MarkerText(Run.Tag)), 1u)
        << testing::PrintToString(Run.FileMessages);
}

} // namespace
