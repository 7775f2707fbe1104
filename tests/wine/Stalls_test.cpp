// The built KELMSetup.dll against a network that stops in the middle of the
// attach (a relay of the test's own between the module and the Linux
// side's server) and a query that runs past its deadline on a live server.
// This program lies in a folder of its own, so that the log beside it holds
// only the lines of its own modules.
#include "WinRelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "WithFbServer.h"
#include "support/ModuleLogs.h"
#include "support/TestData.h"
#include "support/TestModule.h"
#include "support/Wait.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;
using Clock = std::chrono::steady_clock;

constexpr auto Limit = std::chrono::seconds(60); // a failure limit, not a measure

long long MillisecondsSince(Clock::time_point From)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - From).count());
}

class Stalls : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        WSADATA Data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &Data), 0);
    }
};

// The server answers the attach once, then nothing more passes: the request
// in hand is echoed within the connect time, a stop during such an attempt
// returns within its grace, and a module freed by its host meanwhile stays
// loaded until the attempt's thread has ended, which unloads it. Then a new
// copy is answered in full.
TEST_F(Stalls, AnAttachThatStopsAnsweringIsGivenUp)
{
    const std::string Rows = Env("KELM_TEST_ROWS_DB");
    TStallingRelay Relay(PortOf(Rows));
    const std::string Stalled = SettingsFor(WithPort(Rows, Relay.Port()));
    const std::string Text = "Node=7";

    long long EchoedAfter = -1;
    {
        TTestModule Copy;
        Copy.WriteSettings(Stalled);
        Copy.Start();
        const auto Sent = Clock::now();
        Copy.Send(HighBits | 1, Request(Text));
        ASSERT_TRUE(Copy.WaitForReplies(1));
        EchoedAfter = MillisecondsSince(Sent);
        Copy.Unload();
        const std::vector<TAnswer> All = Answers(Copy.RepliesBefore(Request(Text)));
        EXPECT_TRUE(All.empty()) << "a reply before the echo";
        EXPECT_EQ(CountContaining(Copy.LogMessages(), " took the connection but did not complete the attachment; no "
                                                      "connection is tried for the next 10000 ms"),
                  1u)
            << TailOf(Copy.LogMessages());
    }

    // The copy that its connection attempt's thread keeps loaded: its files
    // stay until the module is unloaded.
    std::optional<TTestModule> Held;
    long long StopTook = -1;
    {
        TTestModule &Copy = Held.emplace();
        Copy.WriteSettings(Stalled);
        Copy.Start();
        Copy.Send(HighBits | 2, Request(Text));
        ASSERT_TRUE(WaitUntil([&] { return CountContaining(Copy.LogMessages(), "> DBOpen:: Connecting to ") > 0; },
                              Limit));
        const auto Stop = Clock::now();
        Copy.Finalize();
        StopTook = MillisecondsSince(Stop);
        EXPECT_TRUE(Copy.WaitForReplies(1));
        Copy.Unload();
    }
    const std::string Copied = Held->Path();
    std::printf("[ stalls   ] attach stalled: echoed after %lld ms, Finalize_Plugin returned after %lld ms\n",
                EchoedAfter, StopTook);
    EXPECT_LT(EchoedAfter, 30000) << "generous: about one connect time";
    EXPECT_LT(StopTook, 10000) << "generous: about a second";
    EXPECT_NE(GetModuleHandleA(Copied.c_str()), nullptr) << "unloaded under its connection attempt's thread";

    // Once the server's answers pass again, the given-up attempts end, each
    // dropping the attachment it made late; the last one unloads the module.
    Relay.Heal();
    EXPECT_TRUE(Relay.WaitForNoConnections()) << "the given-up attempts did not end";
    EXPECT_TRUE(WaitUntil([&] { return GetModuleHandleA(Copied.c_str()) == nullptr; }, Limit)) << "still loaded";
    Held.reset();

    TTestModule Copy;
    Copy.WriteSettings(Stalled);
    Copy.Start();
    Copy.Send(HighBits | 3, Request(Text));
    const std::vector<TAnswer> All = Answers(Copy.RepliesBeforeMarker(HighBits | 4));
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(KindOf(All[0], Request(Text), 7, TFixture::Rows), TAnswerKind::Full);
}

// A procedure that keeps the server busy past the deadline: the request is
// cancelled, gets its FAIL line and its echo, and the next request is
// answered on the same connection.
TEST_F(Stalls, ARequestPastItsDeadlineIsCancelledAndTheConnectionKept)
{
    TTestModule Copy;
    Copy.WriteSettings(SettingsFor(Env("KELM_TEST_BUSY_DB")));
    Copy.Start();
    Copy.Send(1, Request("Node=2")); // connects
    ASSERT_TRUE(Copy.WaitForReplies(1));
    const auto Sent = Clock::now();
    Copy.Send(2, Request("Node=5800"));
    ASSERT_TRUE(Copy.WaitForReplies(2));
    const long long EchoedAfter = MillisecondsSince(Sent);
    Copy.Send(3, Request("Node=3"));
    const std::vector<TReply> Got = Copy.RepliesBeforeMarker(4);
    Copy.Unload();
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_EQ(Got[1].Text, Request("Node=5800")) << "the echo";
    EXPECT_EQ(Got[2].Text, Request("Node=3") + ReplyValues({3, 1, 2, 3}));
    const std::vector<std::string> Lines = Copy.LogMessages();
    EXPECT_EQ(
        CountContaining(Lines, "DBGetKELMListByCallNode(Node=5800):: FAIL: The database server did not answer within "),
        1u)
        << TailOf(Lines);
    EXPECT_EQ(CountContaining(Lines, "; the request was cancelled: "), 1u) << TailOf(Lines);
    EXPECT_EQ(CountContaining(Lines, "> DBOpen:: Connecting to "), 1u) << "the connection was kept";
    std::printf("[ stalls   ] a busy procedure: the request echoed after %lld ms, the next answered on the same "
                "connection\n",
                EchoedAfter);
}

} // namespace
