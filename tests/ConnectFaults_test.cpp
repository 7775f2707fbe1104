// A loaded module whose connection attempts meet a server or a network that
// stops in the middle of the attach, names whose addresses are partly dead,
// and an idle close that the server does not answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/Shell.h"
#include "support/Loopback.h"
#include "support/NameSandbox.h"
#include "support/TcpRelay.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

long long MillisecondsSince(Clock::time_point From)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - From).count());
}

// Waits until Module's log has a message that contains Part; false when
// none comes within a minute.
bool WaitForLogPart(const TTestModule &Module, const std::string &Part)
{
    const auto Deadline = Clock::now() + 60s;
    while (CountContaining(Module.LogMessages(), Part) == 0) {
        if (Clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// The demo database on a server of the test program's own, which the tests
// freeze; reached directly or through a relay of the test's.
class ConnectFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FDir = std::make_unique<TTempDir>();
        FServer = std::make_unique<TFbTestServer>(FDir->Path() + "server");
        FDatabase = FServer->DataDir() + "demo.fdb";
        CreateServerDatabase(*FServer, FDatabase, DemoSql());
    }
    static void TearDownTestSuite()
    {
        FServer.reset();
        FDir.reset();
    }
    void TearDown() override { FServer->Continue(); }

    // Settings naming the demo database at Host:Port (the server's own port
    // when Port is 0), in the form "inet://host:port/path".
    static std::string SettingsFor(const std::string &Host, uint16_t Port, int DBTime = 0)
    {
        const int UsedPort = Port != 0 ? Port : FServer->Port();
        return SettingsText({.DBFile = "inet://" + Host + ":" + std::to_string(UsedPort) + "/" + FDatabase,
                             .DBUser = FServer->User(),
                             .DBPass = FServer->Password(),
                             .DBTime = DBTime});
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    static std::string FDatabase;
};

std::unique_ptr<TTempDir> ConnectFaults::FDir;
std::unique_ptr<TFbTestServer> ConnectFaults::FServer;
std::string ConnectFaults::FDatabase;

// The server answers the connection once, then nothing more comes: the
// network stops passing packets, or the server is frozen right after its
// first answer. The request in hand is echoed within the connect time, a
// stop during such an attempt returns within its grace, and the attempts
// given up end without waiting for the server. Once the server answers
// again, a new instance is answered in full.
TEST_F(ConnectFaults, AnAttachThatStopsAnsweringIsGivenUp)
{
    struct TCase {
        const char *Title;
        TTcpRelay::TMode Mode;
        bool FreezeServer;
    };
    const TCase Cases[] = {
        {"the network stops after the first answer", TTcpRelay::StallAfterFirstAnswer, false},
        {"the server is frozen after its first answer", TTcpRelay::Pass, true},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        std::function<void()> Freeze;
        auto Frozen = std::make_shared<std::atomic<bool>>(false);
        if (Case.FreezeServer)
            Freeze = [Frozen] {
                if (!Frozen->exchange(true))
                    FServer->Pause();
            };
        TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), Case.Mode, Freeze);

        // The request in hand.
        long long EchoedAfter = -1;
        {
            TTestModule Module;
            Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
            Module.Init();
            const auto Sent = Clock::now();
            Module.Command(1, Request("Node=17"));
            ASSERT_TRUE(Module.WaitForReplies(1));
            EchoedAfter = MillisecondsSince(Sent);
            EXPECT_EQ(Module.Replies()[0].Text, Request("Node=17")) << "the echo";
            ASSERT_TRUE(Module.WaitForQueue());
            const std::vector<std::string> Lines = Module.LogMessages();
            EXPECT_EQ(CountContaining(Lines, "(attach): the server 127.0.0.1/" + std::to_string(Relay.Port()) +
                                                 " (127.0.0.1) took the connection but did not complete the "
                                                 "attachment; no connection is tried for the next 10000 ms"),
                      1u);
        }

        // A stop while an attempt waits.
        long long StopTook = -1;
        {
            TTestModule Module;
            Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
            Module.Init();
            Module.Command(2, Request("Node=17"));
            ASSERT_TRUE(WaitForLogPart(Module, "DBOpen:: Connecting to "));
            const auto Stop = Clock::now();
            Module.Finalize();
            StopTook = MillisecondsSince(Stop);
            const std::vector<TReply> Replies = Module.Replies();
            ASSERT_EQ(Replies.size(), 1u) << "the request in hand is answered once";
            EXPECT_EQ(Replies[0].Text, Request("Node=17"));
        }
        std::printf("[ stalls   ] attach stalled (%s): echoed after %lld ms, Finalize_Plugin returned after %lld "
                    "ms\n",
                    Case.Title, EchoedAfter, StopTook);
        EXPECT_LT(EchoedAfter, 30000) << "generous: about one connect time";
        EXPECT_LT(StopTook, 10000) << "generous: about a second";

        // The given-up attempts do not wait for the server: the client's
        // connections are shut down, and their threads end.
        EXPECT_TRUE(Relay.WaitForNoConnections()) << "a given-up attempt still waits";
        FServer->Continue();
        Relay.Heal();
        TTestModule Module;
        Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
        Module.Init();
        Module.Command(3, Request("Node=17"));
        ASSERT_TRUE(Module.WaitForQueue());
        const std::vector<TAnswer> All = Answers(Module.Replies());
        ASSERT_EQ(All.size(), 1u);
        EXPECT_EQ(KindOf(All[0], Request("Node=17"), 17), TAnswerKind::Full);
    }
}

// A host that exits while a connection attempt of the module's waits in the
// client library for a server that stopped answering in the middle of the
// attach: the process ends at once, with the host's status. The host is
// this test program run again (KELM_TEST_STALLED_EXIT naming the relay's
// database), through a relay of this process's that stalls.
TEST_F(ConnectFaults, AHostExitingDuringAStalledAttachEnds)
{
    if (const char *Settings = std::getenv("KELM_TEST_STALLED_EXIT")) {
        TTestModule Module;
        Module.WriteSettings(Settings);
        Module.Init();
        Module.Command(1, Request("Node=17"));
        ASSERT_TRUE(Module.WaitForReplies(1)); // the echo, at the connect time
        Module.Finalize();
        std::exit(0); // the given-up attempt still waits in the client library
    }
    TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), TTcpRelay::StallAfterFirstAnswer);
    const auto Start = Clock::now();
    const TShellRun Run = RunShell("KELM_TEST_STALLED_EXIT=" + ShellQuote(SettingsFor("127.0.0.1", Relay.Port())) +
                                   " " + ShellQuote(ProgramDir() + ProgramName()) +
                                   " --gtest_filter=ConnectFaults.AHostExitingDuringAStalledAttachEnds");
    const long long Took = MillisecondsSince(Start);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    std::printf("[ stalls   ] host exiting with an attempt stalled in the attach: the child ran %lld ms in all\n",
                Took);
    Relay.Heal();
}

// A time-out of the idle close belongs to the close: the server is frozen
// while the idle timer closes the connection, whose detach is abandoned;
// once the server answers again, the next request connects anew and is
// answered in full, without failing fast.
TEST_F(ConnectFaults, AnIdleCloseThatTimesOutIsNotTheNextRequestsFailure)
{
    TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), TTcpRelay::Pass);
    TTestModule Module;
    Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port(), 1000));
    Module.Init();
    Module.Command(1, Request("Node=17"));
    ASSERT_TRUE(Module.WaitForQueue());
    FServer->Pause();
    // The idle close's detach is abandoned: its connection is aborted (the
    // first connection to close was the probe's).
    ASSERT_TRUE(Relay.WaitForClientCloses(2)) << "the idle connection was not closed";
    FServer->Continue();
    Module.Command(2, Request("Node=17"));
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(KindOf(All[1], Request("Node=17"), 17), TAnswerKind::Full);
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "DBOpen:: Connecting to "), 2u);
    EXPECT_EQ(CountContaining(Lines, "no connection is tried"), 0u);
}

// A name with two addresses, of which one drops every connection request:
// in the hosts file with the dead address first, and from a DNS server that
// hands them out in turn. The module looks the name up once, tries both
// side by side and connects the client to the one that answered: every
// request is answered in full.
TEST(NamesWithADeadAddress, EveryRequestIsAnswered)
{
    struct TCase {
        const char *Title;
        TNameService Service;
    };
    const TCase Cases[] = {
        {"hosts file, dead address first", {"127.0.0.1 kelm-db.test\n127.0.0.2 kelm-db.test\n", "", {}}},
        {"round robin", {"", "kelm-db.example.com", {"127.0.0.1", "127.0.0.2"}}},
    };
    // Each case in a sandbox of its own: the test runs again per case.
    const char *Selected = std::getenv("KELM_TEST_NAME_CASE");
    for (std::size_t Index = 0; Index < std::size(Cases); ++Index) {
        const TCase &Case = Cases[Index];
        if (Selected == nullptr) {
            SCOPED_TRACE(Case.Title);
            ::setenv("KELM_TEST_NAME_CASE", std::to_string(Index).c_str(), 1);
            RunInNameSandbox();
            ::unsetenv("KELM_TEST_NAME_CASE");
            continue;
        }
        if (std::to_string(Index) != Selected)
            continue;
        ASSERT_TRUE(InNameSandbox(Case.Service));
        const std::string Name = Case.Service.Name.empty() ? "kelm-db.test" : Case.Service.Name;
        TTempDir Dir;
        TFbTestServer Server(Dir.Path() + "server");
        const std::string Database = Server.DataDir() + "demo.fdb";
        CreateServerDatabase(Server, Database, DemoSql());
        // The port of both addresses: the dead listener on 127.0.0.1, the
        // server (through a relay) on 127.0.0.2.
        const uint16_t Port = FreeLoopbackPort();
        TUnansweringServer Dead(TUnansweringServer::Unreachable, "127.0.0.1", Port);
        TTcpRelay Live(static_cast<uint16_t>(Server.Port()), TTcpRelay::Pass, {}, "127.0.0.2", Port);

        TTestModule Module;
        Module.WriteSettings(SettingsText({.DBFile = Name + "/" + std::to_string(Port) + ":" + Database,
                                           .DBUser = Server.User(),
                                           .DBPass = Server.Password(),
                                           .DBTime = 200}));
        Module.Init();
        constexpr uintptr_t Count = 6;
        const auto Sent = Clock::now();
        long long FirstAfter = -1;
        for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
            Module.Command(Sender, Request("Node=17"));
            ASSERT_TRUE(Module.WaitForQueue());
            if (Sender == 1)
                FirstAfter = MillisecondsSince(Sent);
            // The idle timer closes the connection before the next request,
            // which connects anew (each attempt's probe is a connection too).
            ASSERT_TRUE(Live.WaitForClientCloses(2 * static_cast<int>(Sender)));
        }
        const std::vector<TAnswer> All = Answers(Module.Replies());
        ASSERT_EQ(All.size(), Count);
        for (const TAnswer &Answer : All)
            EXPECT_EQ(KindOf(Answer, Request("Node=17"), 17), TAnswerKind::Full) << "request " << Answer.Sender;
        const std::vector<std::string> Lines = Module.LogMessages();
        EXPECT_EQ(CountContaining(Lines, "Cannot connect"), 0u);
        std::printf("[ stalls   ] %s: %zu requests answered in full, %zu connections, the first answer after %lld "
                    "ms\n",
                    Case.Title, All.size(), CountContaining(Lines, "Successfully connected"), FirstAfter);
        EXPECT_EQ(CountContaining(Lines, "Successfully connected"), Count);
    }
}

} // namespace
