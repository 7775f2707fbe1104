// The idle timer closing a loaded module's connection, under the database
// lock, in the gaps between requests that the worker answers: on the
// embedded engine, and on the loopback server, where the close is seen on
// the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/TcpRelay.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace kelm::test;

namespace {

// Bursts of requests, and pauses of five idle times in which the timer's
// ticks on the worker close the connection. (A dozen reconnections, not hundreds: the
// thread sanitizer counts some of the engine's locks as held by the worker
// after each attachment, and it can follow only so many.)
TEST(IdleTimerFault, ClosingBetweenRequestsLosesNothing)
{
    TTestModule Module;
    const std::string Database = Module.Dir() + "demo.fdb";
    CreateEmbeddedDatabase(Database, DemoSql());
    constexpr int IdleTime = 20;
    Module.WriteSettings(SettingsText(
        {.DBFile = Database, .DBUser = "SYSDBA", .DBPass = "", .DBLang = "WIN1251", .DBTime = IdleTime}));
    Module.Init();

    const auto StreamText = [](uintptr_t Sender) { return Request("Node=17,Seq=" + std::to_string(Sender)); };
    constexpr uintptr_t Count = 60;
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
        Module.Command(Sender, StreamText(Sender));
        std::this_thread::sleep_for(std::chrono::milliseconds(Sender % 5 == 0 ? 5 * IdleTime : Sender % 3));
    }
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), Count);
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
        EXPECT_EQ(All[Sender - 1].Sender, Sender);
        EXPECT_EQ(KindOf(All[Sender - 1], StreamText(Sender), 17), TAnswerKind::Full) << "request " << Sender;
    }
    const std::size_t Connections =
        CountContaining(Module.LogMessages(), "> DBOpen:: Successfully connected to database");
    std::printf("[ faults   ] idle timer: %zu requests, %zu connections\n", static_cast<std::size_t>(Count),
                Connections);
    EXPECT_GE(Connections, 2u) << "the idle timer never closed the connection";
}

// A connection that nobody uses is dropped by the second tick after its
// last request, between one and two idle times later, without a line; the
// close is seen where it happens, on the connection to the server.
TEST(IdleTimerFault, AnUnusedConnectionClosesBetweenOneAndTwoIdleTimesLater)
{
    using Clock = std::chrono::steady_clock;
    TFbTestServer &Server = TFbTestServer::Shared();
    const std::string Database = Server.DataDir() + "idle-window.fdb";
    CreateServerDatabase(Server, Database, DemoSql());
    TTcpRelay Relay(static_cast<uint16_t>(Server.Port()), TTcpRelay::Pass);
    constexpr int IdleTime = 1000;
    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = "127.0.0.1/" + std::to_string(Relay.Port()) + ":" + Database,
                                       .DBUser = Server.User(),
                                       .DBPass = Server.Password(),
                                       .DBTime = IdleTime}));
    Module.Init();

    Module.Command(1, Request("Node=17"));
    ASSERT_TRUE(Module.WaitForQueue());
    const auto Answered = Clock::now();
    ASSERT_TRUE(Relay.WaitForClientCloses(1)) << "the attempt's probe";
    const std::size_t LinesBefore = Module.LogMessages().size();
    ASSERT_TRUE(Relay.WaitForClientCloses(2, std::chrono::milliseconds(4 * IdleTime + 5000)))
        << "the idle connection was never closed";
    const auto After =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Answered).count();
    std::printf("[ faults   ] idle close: %lld ms after the last answer, idle time %d ms\n",
                static_cast<long long>(After), IdleTime);
    // The last client call came before the answer, and the answer reached
    // the host a little after it: hence the margin below one idle time.
    EXPECT_GE(After, IdleTime - 200);
    EXPECT_LE(After, 2 * IdleTime + 2000);
    EXPECT_EQ(Module.LogMessages().size(), LinesBefore) << "closing when idle logs nothing";
    EXPECT_EQ(KindOf(Answers(Module.Replies()).at(0), Request("Node=17"), 17), TAnswerKind::Full);
}

} // namespace
