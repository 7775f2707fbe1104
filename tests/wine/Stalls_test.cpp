// The built KELMSetup.dll against a network that stops in the middle of the
// attach (a relay of the test's own between the module and the Linux
// side's server) and a query that runs past its deadline on a live server.
// This program lies in a folder of its own, so that the log beside it holds
// only the lines of its own modules.
#include "WinRelay.h"
#include "WinTestModule.h"

#include <cstdio>

namespace {

using namespace kelm::wintest;
using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point From)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - From).count());
}

// Url ("inet://127.0.0.1:PORT/path") with the port Port instead, and its port.
std::string WithPort(const std::string &Url, uint16_t Port)
{
    const size_t Colon = Url.find(':', std::string("inet://").size());
    const size_t Slash = Url.find('/', Colon);
    return Url.substr(0, Colon + 1) + std::to_string(Port) + Url.substr(Slash);
}

uint16_t PortOf(const std::string &Url)
{
    const size_t Colon = Url.find(':', std::string("inet://").size());
    return static_cast<uint16_t>(std::stoi(Url.substr(Colon + 1)));
}

// Waits until Condition holds; false when it does not within the limit.
template <class TCondition> bool WaitUntil(TCondition Condition)
{
    const auto Deadline = Clock::now() + ReplyLimit;
    while (!Condition()) {
        if (Clock::now() >= Deadline)
            return false;
        Sleep(5);
    }
    return true;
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
    const std::string Request = "Node=7";
    const std::string Received = std::string(1, KELM_COMMAND_SETUP_REQUEST) + Request;

    long long EchoedAfter = -1;
    {
        const TLogSince Log;
        TModuleCopy Copy(NewRunFolder());
        WriteFile(Copy.IniFile(), Stalled);
        Copy.Load();
        TReplies Replies;
        Copy.Start(Replies);
        const auto Sent = Clock::now();
        Copy.Send(HighBits | 1, KELM_COMMAND_SETUP_REQUEST, Request);
        ASSERT_TRUE(Replies.WaitForCount(1));
        EchoedAfter = MillisecondsSince(Sent);
        Copy.Unload();
        const std::vector<TAnswer> All = Answers(Replies.RepliesBefore(Received));
        EXPECT_TRUE(All.empty()) << "a reply before the echo";
        EXPECT_EQ(LinesWith(Log.Text(), " took the connection but did not complete the attachment; no connection is "
                                        "tried for the next 10000 ms")
                      .size(),
                  1u)
            << TailOf(Log.Text());
    }

    long long StopTook = -1;
    std::string Copied;
    {
        const TLogSince Log;
        TModuleCopy Copy(NewRunFolder());
        Copied = Copy.FileName();
        WriteFile(Copy.IniFile(), Stalled);
        Copy.Load();
        TReplies Replies;
        Copy.Start(Replies);
        Copy.Send(HighBits | 2, KELM_COMMAND_SETUP_REQUEST, Request);
        ASSERT_TRUE(WaitUntil([&] { return !LinesWith(Log.Text(), "> DBOpen:: Connecting to ").empty(); }));
        const auto Stop = Clock::now();
        Copy.Stop();
        StopTook = MillisecondsSince(Stop);
        EXPECT_TRUE(Replies.WaitForCount(1));
        Copy.Unload();
    }
    std::printf("[ stalls   ] attach stalled: echoed after %lld ms, Finalize_Plugin returned after %lld ms\n",
                EchoedAfter, StopTook);
    EXPECT_LT(EchoedAfter, 30000) << "generous: about one connect time";
    EXPECT_LT(StopTook, 10000) << "generous: about a second";
    EXPECT_NE(GetModuleHandleA(Copied.c_str()), nullptr) << "unloaded under its connection attempt's thread";

    // Once the server's answers pass again, the given-up attempts end, each
    // dropping the attachment it made late; the last one unloads the module.
    Relay.Heal();
    EXPECT_TRUE(Relay.WaitForNoConnections()) << "the given-up attempts did not end";
    EXPECT_TRUE(WaitUntil([&] { return GetModuleHandleA(Copied.c_str()) == nullptr; })) << "still loaded";

    TModuleCopy Copy(NewRunFolder());
    WriteFile(Copy.IniFile(), Stalled);
    Copy.Load();
    TReplies Replies;
    Copy.Start(Replies);
    const std::string Marker = MarkerText(UniqueTag());
    Copy.Send(HighBits | 3, KELM_COMMAND_SETUP_REQUEST, Request);
    Copy.Send(HighBits | 4, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TAnswer> All = Answers(Replies.RepliesBefore(MarkerReply(Marker)));
    ASSERT_EQ(All.size(), 1u);
    EXPECT_EQ(RowsAnswerKind(All[0], Request, 7), TAnswerKind::Full);
}

// A procedure that keeps the server busy past the deadline: the request is
// cancelled, gets its FAIL line and its echo, and the next request is
// answered on the same connection.
TEST_F(Stalls, ARequestPastItsDeadlineIsCancelledAndTheConnectionKept)
{
    const TLogSince Log;
    TModuleCopy Copy(NewRunFolder());
    WriteFile(Copy.IniFile(), SettingsFor(Env("KELM_TEST_BUSY_DB")));
    Copy.Load();
    TReplies Replies;
    Copy.Start(Replies);
    const auto Reply = [](const std::string &Request) {
        return std::string(1, KELM_COMMAND_SETUP_REQUEST) + Request;
    };
    Copy.Send(1, KELM_COMMAND_SETUP_REQUEST, "Node=2"); // connects
    ASSERT_TRUE(Replies.WaitForCount(1));
    const auto Sent = Clock::now();
    Copy.Send(2, KELM_COMMAND_SETUP_REQUEST, "Node=5800");
    ASSERT_TRUE(Replies.WaitForCount(2));
    const long long EchoedAfter = MillisecondsSince(Sent);
    const std::string Marker = MarkerText(UniqueTag());
    Copy.Send(3, KELM_COMMAND_SETUP_REQUEST, "Node=3");
    Copy.Send(4, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TReply> Got = Replies.RepliesBefore(MarkerReply(Marker));
    Copy.Unload();
    ASSERT_EQ(Got.size(), 3u);
    EXPECT_EQ(Got[1].Text, Reply("Node=5800")) << "the echo";
    EXPECT_EQ(Got[2].Text, Reply("Node=3") + ",CALLNODE=3,KELMTYPE=1,KELMNODE=2,KELMTASKID=3");
    const std::string Text = Log.Text();
    EXPECT_EQ(LinesWith(Text, "DBGetKELMListByCallNode(Node=5800):: FAIL: The database server did not answer within ")
                  .size(),
              1u)
        << TailOf(Text);
    EXPECT_EQ(LinesWith(Text, "; the request was cancelled: ").size(), 1u) << TailOf(Text);
    EXPECT_EQ(LinesWith(Text, "> DBOpen:: Connecting to ").size(), 1u) << "the connection was kept";
    std::printf("[ stalls   ] a busy procedure: the request echoed after %lld ms, the next answered on the same "
                "connection\n",
                EchoedAfter);
}

} // namespace
