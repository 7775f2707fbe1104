// The idle timer closing a loaded module's connection, under the database
// lock, in the gaps between requests that the worker answers on the
// embedded engine.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace kelm::test;

namespace {

// Bursts of requests, and pauses of five idle times in which the timer's
// thread closes the connection. (A dozen reconnections, not hundreds: the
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

} // namespace
