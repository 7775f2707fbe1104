// libVantrel.so against a real syslog server: an rsyslogd of the test's own,
// listening on loopback ports reserved for it (UDP and TCP) and writing every message
// it receives, field by field, to a file. The library is driven through its
// three entry points, and end to end through a loaded module copy whose host
// INI file names the server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelm/logserver.h"
#include "support/ChildProcess.h"
#include "support/NameSandbox.h"
#include "support/HostFiles.h"
#include "support/Loopback.h"
#include "support/ServerPort.h"
#include "support/Shell.h"
#include "support/TestFiles.h"
#include "support/TestLogs.h"
#include "support/TestData.h"
#include "support/TestModule.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

// Central European time: the offset of a time stamp depends on its date.
constexpr const char *TestZone = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char *Localhost = "127.0.0.1";

std::string FindRsyslogd()
{
    for (const char *Candidate : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"})
        if (access(Candidate, X_OK) == 0)
            return Candidate;
    return {};
}

void SendDatagram(uint16_t Port, const std::string &Data)
{
    const int Socket = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in Address = LoopbackAddress(Port);
    sendto(Socket, Data.data(), Data.size(), 0, reinterpret_cast<const sockaddr *>(&Address), sizeof Address);
    close(Socket);
}

// One message as rsyslog parsed it.
struct TReceived {
    std::string Pri, Version, HostName, AppName, ProcId, MsgId, StructuredData, Msg;
    std::string Raw; // the message as it came, without framing
    // The TIMESTAMP field as sent (rsyslog puts its own time in for NILVALUE).
    std::string Timestamp() const
    {
        const std::size_t Start = Raw.find(' ');
        const std::size_t Stop = Raw.find(' ', Start + 1);
        return Start == std::string::npos ? std::string() : Raw.substr(Start + 1, Stop - Start - 1);
    }
};

// An rsyslogd in a folder of its own. Start and Stop may be repeated; the
// ports stay the same, reserved for it (support/ServerPort.h), so that no
// other socket takes them while it is stopped.
class TRsyslog {
public:
    explicit TRsyslog(std::string Dir)
        : FDir(std::move(Dir)), FUdpPort(FUdpReserved.Port()), FTcpPort(FTcpReserved.Port())
    {
        std::ofstream Config(FDir + "rsyslog.conf");
        Config << "global(workDirectory=\"" << FDir << "\" maxMessageSize=\"128k\")\n"
               << "module(load=\"imudp\")\n"
               << "module(load=\"imtcp\")\n"
               << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << FUdpPort << "\")\n"
               << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << FTcpPort << "\")\n"
               << "template(name=\"fields\" type=\"string\" string=\"%pri%\\t%protocol-version%\\t%hostname%\\t"
                  "%app-name%\\t%procid%\\t%msgid%\\t%structured-data%\\t%msg%\\t%rawmsg%\\n\")\n"
               << "local0.* action(type=\"omfile\" file=\"" << OutputPath() << "\" template=\"fields\")\n";
    }
    ~TRsyslog() { Stop(); }
    TRsyslog(const TRsyslog &) = delete;
    TRsyslog &operator=(const TRsyslog &) = delete;

    uint16_t UdpPort() const { return FUdpPort; }
    uint16_t TcpPort() const { return FTcpPort; }

    // Starts rsyslogd and returns once it takes messages on both ports.
    void Start()
    {
        const std::string Program = FindRsyslogd();
        if (Program.empty())
            throw std::runtime_error("rsyslogd not found: install Debian's rsyslog package");
        const std::string Config = FDir + "rsyslog.conf";
        const std::string PidFile = FDir + "rsyslogd.pid";
        const std::string Console = FDir + "rsyslogd.out";
        FProcess = std::make_unique<TChildProcess>(
            std::vector<std::string>{Program, "-n", "-f", Config, "-i", PidFile},
            TChildProcess::TOptions{.Output = TChildProcess::TOutput::File, .OutputFile = Console, .Input = false});
        const bool Listening = WaitUntil(
            [&] { return FProcess->Running() && ListensOnLoopback(FProcess->Pid(), FTcpPort); }, 20s);
        if (!Listening)
            throw std::runtime_error("rsyslogd did not start: " + ReadFile(Console));
        const std::string Probe = "ready-" + std::to_string(++FProbes);
        const bool Ready = WaitUntil(
            [&] {
                SendDatagram(FUdpPort, "<134>1 - - probe - - - " + Probe);
                return Has(Probe);
            },
            20s);
        if (!Ready)
            throw std::runtime_error("rsyslogd takes no datagrams: " + ReadFile(Console));
    }

    // Stops the rsyslogd this object started, when it runs.
    void Stop() noexcept
    {
        if (FProcess == nullptr)
            return;
        FProcess->Signal(SIGTERM);
        FProcess->Wait(20s);
        FProcess.reset(); // kills it when SIGTERM did not end it in time
    }

    std::vector<TReceived> Received() const
    {
        std::vector<TReceived> Messages;
        const std::string Bytes = ReadFile(OutputPath());
        std::size_t Start = 0;
        while (Start < Bytes.size()) {
            std::size_t End = Bytes.find('\n', Start);
            if (End == std::string::npos)
                break; // a line still being written
            std::vector<std::string> Fields;
            std::size_t Field = Start;
            for (int I = 0; I < 8; ++I) {
                const std::size_t Tab = Bytes.find('\t', Field);
                if (Tab == std::string::npos || Tab > End)
                    break;
                Fields.push_back(Bytes.substr(Field, Tab - Field));
                Field = Tab + 1;
            }
            if (Fields.size() == 8) {
                Messages.push_back(TReceived{Fields[0], Fields[1], Fields[2], Fields[3], Fields[4], Fields[5],
                                             Fields[6], Fields[7], Bytes.substr(Field, End - Field)});
            }
            Start = End + 1;
        }
        return Messages;
    }

    std::optional<TReceived> Find(const std::string &Msg) const
    {
        for (TReceived &Message : Received())
            if (Message.Msg == Msg)
                return Message;
        return std::nullopt;
    }
    bool Has(const std::string &Msg) const { return Find(Msg).has_value(); }
    bool WaitFor(const std::string &Msg) const
    {
        return WaitUntil([&] { return Has(Msg); });
    }

private:
    std::string OutputPath() const { return FDir + "received.log"; }

    std::string FDir;
    const TServerPort FUdpReserved;
    const TServerPort FTcpReserved;
    uint16_t FUdpPort;
    uint16_t FTcpPort;
    std::unique_ptr<TChildProcess> FProcess; // the running rsyslogd, or none
    int FProbes = 0;
};

// A fresh load of the built library, driven through its entry points.
class TVantrel {
public:
    explicit TVantrel(const std::string &Path = KELM_VANTREL_PATH)
        : FHandle(dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL))
    {
        if (FHandle == nullptr)
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        Initialize = reinterpret_cast<DLL_Initialize_Proc>(dlsym(FHandle, "DLL_Initialize"));
        Message = reinterpret_cast<DLL_MessageToLogServer_Proc>(dlsym(FHandle, "DLL_MessageToLogServer"));
        Finalize = reinterpret_cast<DLL_Finalize_Proc>(dlsym(FHandle, "DLL_Finalize"));
        if (Initialize == nullptr || Message == nullptr || Finalize == nullptr)
            throw std::runtime_error("libVantrel.so lacks an entry point");
    }
    ~TVantrel()
    {
        Finalize();
        dlclose(FHandle);
    }
    TVantrel(const TVantrel &) = delete;
    TVantrel &operator=(const TVantrel &) = delete;

    // A line with the test's usual names and the time 0.
    int32_t Send(const std::string &Text) { return Message(0.0, "host.exe", "plugin.so", "", Text.c_str()); }

    DLL_Initialize_Proc Initialize = nullptr;
    DLL_MessageToLogServer_Proc Message = nullptr;
    DLL_Finalize_Proc Finalize = nullptr;

private:
    void *FHandle;
};

std::string LocalHostName()
{
    char Name[256] = {};
    gethostname(Name, sizeof Name - 1);
    return Name;
}

class LogServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *Zone = std::getenv("TZ"))
            SavedZone = Zone;
        setenv("TZ", TestZone, 1);
        tzset();
        Server.Start();
    }
    void TearDown() override
    {
        Server.Stop();
        if (SavedZone)
            setenv("TZ", SavedZone->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    std::string UdpName() const { return std::string(Localhost) + ":" + std::to_string(Server.UdpPort()); }
    std::string TcpName() const { return "tcp://" + std::string(Localhost) + ":" + std::to_string(Server.TcpPort()); }

    TTempDir Temp;
    TRsyslog Server{Temp.Path()};
    std::optional<std::string> SavedZone;
};

enum class TTransport { Udp, Tcp };

class LogServerTransport : public LogServer, public ::testing::WithParamInterface<TTransport> {
protected:
    std::string ServerName() const { return GetParam() == TTransport::Tcp ? TcpName() : UdpName(); }
};

void PrintTo(TTransport Transport, std::ostream *Out)
{
    *Out << (Transport == TTransport::Tcp ? "TCP" : "UDP");
}

std::string TransportName(const ::testing::TestParamInfo<TTransport> &Info)
{
    return Info.param == TTransport::Tcp ? "tcp" : "udp";
}

TEST_P(LogServerTransport, EachLineArrivesAsOneMessageWithItsFields)
{
    struct Case {
        double Time;
        std::string Exe, Module, Prefix, Message;
        std::string Timestamp, AppName, MsgId, StructuredData;
        std::string Shown = {}; // the message as rsyslog writes it, when it differs
    };
    const std::string Module48(48, 'm');
    const std::vector<Case> Cases = {
        // 2017-06-02 16:05:09.042 and 2017-01-01 12:00, local time.
        {42888.0 + (16 * 3600000.0 + 5 * 60000.0 + 9042.0) / 86400000.0, "host.exe", "plugin.so", "", "summer line",
         "2017-06-02T16:05:09.042+02:00", "plugin.so", "-", "[origin@32473 exe=\"host.exe\"]"},
        {42736.5, "host.exe", "plugin.so", "X", "winter line", "2017-01-01T12:00:00.000+01:00", "plugin.so", "X",
         "[origin@32473 exe=\"host.exe\"]"},
        // No time; SD-PARAM escapes; an APP-NAME of 49 and a MSGID with a blank give NILVALUE.
        {0.0, "a\"b\\c]d", Module48 + "m", "has blank", "raw line", "-", "-", "-",
         "[origin@32473 exe=\"a\\\"b\\\\c\\]d\"]"},
        {0.0, "", Module48, std::string(33, 'p'), "limits line", "-", Module48, "-", "[origin@32473 exe=\"\"]"},
        // rsyslog shows control characters as #ooo.
        {0.0, "host.exe", "plugin.so", std::string(32, 'p'), "bytes \x01\xe4 kept", "-", "plugin.so",
         std::string(32, 'p'), "[origin@32473 exe=\"host.exe\"]", "bytes #001\xe4 kept"},
    };

    TVantrel Library;
    Library.Initialize(ServerName().c_str(), 500);
    for (const Case &C : Cases)
        EXPECT_EQ(Library.Message(C.Time, C.Exe.c_str(), C.Module.c_str(), C.Prefix.c_str(), C.Message.c_str()), 1)
            << C.Message;

    const std::string HostName = LocalHostName();
    for (const Case &C : Cases) {
        const std::string Shown = C.Shown.empty() ? C.Message : C.Shown;
        ASSERT_TRUE(Server.WaitFor(Shown)) << C.Message;
        const TReceived Got = *Server.Find(Shown);
        EXPECT_EQ(Got.Pri, "134");
        EXPECT_EQ(Got.Version, "1");
        EXPECT_EQ(Got.Timestamp(), C.Timestamp) << C.Message;
        EXPECT_EQ(Got.HostName, HostName);
        EXPECT_EQ(Got.AppName, C.AppName) << C.Message;
        EXPECT_EQ(Got.ProcId, std::to_string(getpid()));
        EXPECT_EQ(Got.MsgId, C.MsgId) << C.Message;
        EXPECT_EQ(Got.StructuredData, C.StructuredData) << C.Message;
    }
}

// A message longer than the receiver takes loses its end: the syslog message
// as sent is cut to 8192 bytes, header included, however long the line. A
// line feed and a syslog header inside a line stay part of its message.
TEST_P(LogServerTransport, LongMessagesAreCutToOneSyslogMessage)
{
    const std::string Forged = "\n<134>1 2017-06-02T16:05:09.042+02:00 forger plugin.so 1 - - forged record";
    const std::size_t Sizes[] = {8100, 10000, 70000, 210000};
    TVantrel Library;
    Library.Initialize(ServerName().c_str(), 500);
    for (std::size_t Size : Sizes) {
        SCOPED_TRACE(Size);
        const std::string Start = "long " + std::to_string(Size) + " ";
        std::string Text = Start + std::string(Size - Start.size() - Forged.size(), 'x') + Forged;
        EXPECT_EQ(Library.Send(Text), 1);
        std::optional<TReceived> Got;
        ASSERT_TRUE(WaitUntil([&] {
            for (const TReceived &Message : Server.Received())
                if (Message.Msg.rfind(Start, 0) == 0)
                    Got = Message;
            return Got.has_value();
        }));
        EXPECT_LE(Got->Raw.size(), 8192u);
        EXPECT_GE(Got->Raw.size(), std::min<std::size_t>(Size, 8000u));
        EXPECT_EQ(Got->Msg.substr(0, 4000), Text.substr(0, 4000)) << "the message is the start of the line";
    }
    // Nothing was taken for a record of its own, and the lines after the long
    // ones arrive as messages of their own.
    EXPECT_EQ(Library.Send("after the long ones"), 1);
    EXPECT_TRUE(Server.WaitFor("after the long ones"));
    for (const TReceived &Message : Server.Received())
        EXPECT_NE(Message.HostName, "forger") << Message.Raw.substr(0, 200);
}

TEST_P(LogServerTransport, AStoppedServerRefusesLinesAndTheServerIsUsedAgainWhenBack)
{
    TVantrel Library;
    Library.Initialize(ServerName().c_str(), 500);
    ASSERT_EQ(Library.Send("before"), 1);
    ASSERT_TRUE(Server.WaitFor("before"));

    Server.Stop();
    if (GetParam() == TTransport::Tcp) {
        // The closed connection is seen before sending; the new one is refused.
        EXPECT_EQ(Library.Send("while down"), 0);
    } else {
        // A datagram's refusal shows only as the port-unreachable report of
        // an earlier one, on a later send.
        int Refused = 0;
        for (int I = 0; I < 20 && Refused == 0; ++I) {
            Refused += Library.Send("while down " + std::to_string(I)) == 0 ? 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(Refused, 0);
    }

    Server.Start();
    std::string Sent;
    int Attempt = 0;
    const bool Taken = WaitUntil([&] {
        const std::string Text = "back " + std::to_string(++Attempt);
        if (Library.Send(Text) != 1)
            return false;
        Sent = Text;
        return true;
    });
    ASSERT_TRUE(Taken);
    EXPECT_TRUE(Server.WaitFor(Sent));
    EXPECT_FALSE(Server.Has("while down"));
}

INSTANTIATE_TEST_SUITE_P(Transports, LogServerTransport, ::testing::Values(TTransport::Udp, TTransport::Tcp),
                         TransportName);

TEST_F(LogServer, ConcurrentCallsKeepEachTcpFrameWhole)
{
    constexpr int Threads = 8;
    constexpr int PerThread = 100;
    TVantrel Library;
    ASSERT_EQ(Library.Initialize(TcpName().c_str(), 500), 1);
    std::atomic<int> Refused{0};
    std::vector<std::thread> Senders;
    for (int T = 0; T < Threads; ++T)
        Senders.emplace_back([&, T] {
            for (int I = 0; I < PerThread; ++I)
                if (Library.Send("c" + std::to_string(T) + "-" + std::to_string(I) + std::string(100 + I, '.')) != 1)
                    ++Refused;
        });
    for (std::thread &Sender : Senders)
        Sender.join();
    EXPECT_EQ(Refused, 0);

    ASSERT_TRUE(WaitUntil([&] { return Server.Received().size() >= 1 + Threads * PerThread; }));
    std::multiset<std::string> Got;
    for (const TReceived &Message : Server.Received())
        if (Message.AppName == "plugin.so")
            Got.insert(Message.Msg);
    EXPECT_EQ(Got.size(), static_cast<std::size_t>(Threads * PerThread));
    for (int T = 0; T < Threads; ++T)
        for (int I = 0; I < PerThread; ++I)
            EXPECT_EQ(Got.count("c" + std::to_string(T) + "-" + std::to_string(I) + std::string(100 + I, '.')), 1u);
}

TEST_F(LogServer, ServerNamesThatCannotBeUsedRefuseEveryLine)
{
    const TUnansweringServer Refusing(TUnansweringServer::Refusing);
    const std::string NoListener = std::to_string(Refusing.Port());
    const std::string Names[] = {
        "", "tcp://", "udp://", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:x", "127.0.0.1:514/x", "[::1",
        "[::1]x", "bad host:514",
        "tcp://127.0.0.1:" + NoListener, // well formed, refused
    };
    for (const std::string &Name : Names) {
        TVantrel Library;
        EXPECT_EQ(Library.Initialize(Name.c_str(), 500), 0) << Name;
        EXPECT_EQ(Library.Send("refused"), 0) << Name;
    }
    EXPECT_FALSE(Server.Has("refused"));
}

TEST_F(LogServer, TheNameFormsReachTheServer)
{
    const std::string Udp = std::to_string(Server.UdpPort());
    const std::string Tcp = std::to_string(Server.TcpPort());
    // "localhost" over UDP could mean ::1 first, where nothing listens.
    const std::string Names[] = {"udp://127.0.0.1:" + Udp, "UDP://[127.0.0.1]:" + Udp, "TCP://localhost:" + Tcp,
                                 "tcp://[127.0.0.1]:" + Tcp};
    for (const std::string &Name : Names) {
        TVantrel Library;
        EXPECT_EQ(Library.Initialize(Name.c_str(), 500), 1) << Name;
        EXPECT_EQ(Library.Send("via " + Name), 1) << Name;
        EXPECT_TRUE(Server.WaitFor("via " + Name)) << Name;
    }
}

TEST(LogServerLibrary, ABareHostNameMeansUdpPort514)
{
    const int Socket = socket(AF_INET, SOCK_DGRAM, 0);
    const sockaddr_in Address = LoopbackAddress(514);
    if (bind(Socket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0) {
        close(Socket);
        GTEST_SKIP() << "cannot listen on 127.0.0.1:514";
    }
    timeval Wait{10, 0};
    setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Wait, sizeof Wait);
    {
        TVantrel Library;
        EXPECT_EQ(Library.Initialize(Localhost, 500), 1);
        EXPECT_EQ(Library.Send("to the default port"), 1);
    }
    char Buffer[2048];
    const ssize_t Received = recv(Socket, Buffer, sizeof Buffer, 0);
    close(Socket);
    ASSERT_GT(Received, 0);
    const std::string Datagram(Buffer, static_cast<std::size_t>(Received));
    EXPECT_EQ(Datagram.rfind("<134>1 - ", 0), 0u) << Datagram;
    EXPECT_NE(Datagram.find(" to the default port"), std::string::npos) << Datagram;
}

TEST(LogServerLibrary, ExportsExactlyTheThreeEntryPoints)
{
    EXPECT_EQ(DefinedDynamicSymbols(KELM_VANTREL_PATH),
              (std::set<std::string>{"DLL_Finalize", "DLL_Initialize", "DLL_MessageToLogServer"}));
}

// The module configured only by the host's INI file, with the library in the
// host executable's folder.
TEST_P(LogServerTransport, TheModuleForwardsFallsBackToItsFilesAndForwardsAgain)
{
    const THostFolderLibrary Library(KELM_VANTREL_PATH);
    std::unique_ptr<TTestModule> Module;
    {
        const THostIni Ini(THostIni::DebugSection(TTestModule::NextFileName(), ServerName()));
        Module = std::make_unique<TTestModule>();
    }
    Module->Init(false);
    Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "first"));
    ASSERT_TRUE(Server.WaitFor("MSG: first"));
    const TReceived First = *Server.Find("MSG: first");
    EXPECT_EQ(First.AppName, Module->FileName());
    EXPECT_EQ(First.StructuredData, "[origin@32473 exe=\"" + ProgramName() + "\"]");
    EXPECT_EQ(First.MsgId, "-");
    EXPECT_NE(First.Timestamp(), "-");
    EXPECT_TRUE(Server.Has("Init_Plugin: KELMSetup"));
    EXPECT_TRUE(LogFiles(ProgramDir(), Module->FileName()).empty());

    Server.Stop();
    if (GetParam() == TTransport::Tcp) {
        // The first line after the stop already goes to the file.
        Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "down"));
        ASSERT_TRUE(WaitUntil([&] { return !Module->LogMessages().empty(); }));
        EXPECT_EQ(Module->LogMessages(), std::vector<std::string>{"MSG: down"});
    } else {
        int Down = 0;
        ASSERT_TRUE(WaitUntil([&] {
            Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, "down " + std::to_string(++Down)));
            return WaitUntil([&] { return !Module->LogMessages().empty(); }, 200ms);
        }));
    }

    Server.Start();
    int Back = 0;
    ASSERT_TRUE(WaitUntil([&] {
        const std::string Text = "back " + std::to_string(++Back);
        Module->Command(0, CommandBuffer(KELM_COMMAND_IGNORED, Text));
        return WaitUntil([&] { return Server.Has("MSG: " + Text); }, 200ms);
    }));
    Module->Finalize();
}

// Two users of the library in one host (two modules) share its connection:
// the first names the server, and the connection ends with the last one.
TEST_F(LogServer, InitializationsAreCountedAndTheFirstNamesTheServer)
{
    TUnansweringServer Other(TUnansweringServer::Dropping);
    TVantrel Library;
    ASSERT_EQ(Library.Initialize(TcpName().c_str(), 500), 1);
    const std::string OtherName = "tcp://127.0.0.1:" + std::to_string(Other.Port());
    EXPECT_EQ(Library.Initialize(OtherName.c_str(), 500), 1) << "already connected";
    EXPECT_EQ(Library.Send("both started"), 1);
    Library.Finalize(); // one of the two stops
    EXPECT_EQ(Library.Send("one left"), 1);
    ASSERT_TRUE(Server.WaitFor("both started"));
    ASSERT_TRUE(Server.WaitFor("one left"));
    EXPECT_EQ(Other.Accepted(), 0) << "the second name was not used";
    Library.Finalize(); // the last one stops
    EXPECT_EQ(Library.Send("none left"), 0);
    EXPECT_EQ(Library.Initialize(TcpName().c_str(), 500), 1) << "a new start after the last stop";
    EXPECT_EQ(Library.Send("started again"), 1);
    EXPECT_TRUE(Server.WaitFor("started again"));
    EXPECT_FALSE(Server.Has("none left"));
}

// A server that takes connections and drops each at once: a connection found
// closed is not used, and is not made anew for the same line, so at most the
// line offered on each new connection can be lost; the rest are refused and
// go to the module's file.
TEST(LogServerLibrary, AServerThatDropsEveryConnectionGetsFewLines)
{
    for (const auto Kind : {TUnansweringServer::Dropping, TUnansweringServer::Resetting}) {
        SCOPED_TRACE(Kind == TUnansweringServer::Dropping ? "closed" : "reset");
        TUnansweringServer Dropper(Kind);
        TVantrel Library;
        const std::string Name = "tcp://127.0.0.1:" + std::to_string(Dropper.Port());
        Library.Initialize(Name.c_str(), 500);
        constexpr int Lines = 60;
        int Taken = 0;
        const auto Start = std::chrono::steady_clock::now();
        for (int I = 0; I < Lines; ++I) {
            Taken += Library.Send("line " + std::to_string(I)) == 1 ? 1 : 0;
            std::this_thread::sleep_for(10ms);
        }
        const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
        std::printf("[ logserver] server dropping each connection: %d of %d lines taken, %d connections in %lld ms\n",
                    Taken, Lines, Dropper.Accepted(), static_cast<long long>(Took.count()));
        EXPECT_LE(Taken, Dropper.Accepted()) << "at most one line a connection";
        // One attempt per time-out at the most, after the first at Initialize.
        EXPECT_LE(Dropper.Accepted(), 2 + static_cast<int>(Took.count() / 500));
        EXPECT_GE(Lines - Taken, Lines / 2) << "most lines go to the file";
    }
}

// A server whose connection requests are dropped, as by a dead network: no
// line waits longer than one time-out, and lines in between are refused at
// once. Times are printed, and bounded only generously.
TEST(LogServerLibrary, AnUnreachableServerHoldsNoLineLong)
{
    TUnansweringServer Nobody(TUnansweringServer::Unreachable);
    TVantrel Library;
    const std::string Name = "tcp://127.0.0.1:" + std::to_string(Nobody.Port());
    using TClock = std::chrono::steady_clock;
    auto Start = TClock::now();
    EXPECT_EQ(Library.Initialize(Name.c_str(), 500), 0);
    const auto InitTook = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start);
    constexpr int Lines = 40;
    long long Longest = 0;
    int Refused = 0;
    Start = TClock::now();
    for (int I = 0; I < Lines; ++I) {
        const auto Before = TClock::now();
        Refused += Library.Send("line " + std::to_string(I)) == 0 ? 1 : 0;
        Longest = std::max<long long>(
            Longest, std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Before).count());
        std::this_thread::sleep_for(5ms);
    }
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start);
    std::printf("[ logserver] unreachable server: DLL_Initialize %lld ms; %d lines in %lld ms, all refused: %s, the "
                "longest %lld ms\n",
                static_cast<long long>(InitTook.count()), Lines, static_cast<long long>(Took.count()),
                Refused == Lines ? "yes" : "no", Longest);
    EXPECT_EQ(Refused, Lines);
    EXPECT_LT(InitTook.count(), 5000);
    EXPECT_LT(Longest, 5000) << "generous: one time-out is 500 ms";
    EXPECT_LT(Took.count(), static_cast<long long>(Lines) * 500) << "not a time-out for every line";
}

// A name service that never answers: resolving the server's name is given up
// after the time-out, and no line waits for it.
TEST(LogServerLibrary, ADeadNameServiceHoldsNoLineLong)
{
    if (!InNameSandbox()) {
        RunInNameSandbox();
        return;
    }
    using TClock = std::chrono::steady_clock;
    const auto Millis = [](TClock::time_point Since) {
        return static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Since).count());
    };
    auto Start = TClock::now();
    long long FinalizeTook = 0;
    long long InitTook = 0;
    long long Longest = 0;
    int Refused = 0;
    {
        TVantrel Library;
        EXPECT_EQ(Library.Initialize("tcp://kelm-logserver.example.net:514", 500), 0);
        InitTook = Millis(Start);
        for (int I = 0; I < 20; ++I) {
            const auto Before = TClock::now();
            Refused += Library.Send("line") == 0 ? 1 : 0;
            Longest = std::max(Longest, Millis(Before));
            std::this_thread::sleep_for(50ms);
        }
        Start = TClock::now();
    }
    FinalizeTook = Millis(Start);
    std::printf("[ logserver] dead name service: DLL_Initialize %lld ms, 20 lines refused: %d, the longest %lld ms, "
                "DLL_Finalize and unload %lld ms\n",
                InitTook, Refused, Longest, FinalizeTook);
    EXPECT_EQ(Refused, 20);
    EXPECT_LT(InitTook, 3000) << "generous: the time-out is 500 ms";
    EXPECT_LT(Longest, 3000);
    EXPECT_LT(FinalizeTook, 3000);
}

} // namespace
