// A loaded module whose database server is killed in the middle of a stream
// of setup requests and then started again on the same port. One source for
// the Linux and the Windows test programs: ScenarioServer()
// (support/Scenarios.h) is a server of the Linux program's own, which it
// kills and starts itself, and under Wine the one that with-fbserver.sh
// started, killed and started through its control folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/ModuleLogs.h"
#include "support/Scenarios.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int StreamNode = 17;

std::string StreamText(uintptr_t Sender)
{
    return Request("Node=" + std::to_string(StreamNode) + ",Seq=" + std::to_string(Sender));
}

TAnswerKind KindOf(const TAnswer &Answer, uintptr_t Sender)
{
    return kelm::test::KindOf(Answer, StreamText(Sender), StreamNode);
}

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

TEST(ServerFaults, KilledMidStreamThenRestarted)
{
    TScenarioServer &Server = ScenarioServer();
    TTestModule Module;
    Module.WriteSettings(SettingsText(Server.DemoDatabase(Module)));
    Module.Start();

    // A host thread sends a request every two milliseconds; the server is
    // killed once twenty of them have been answered in full, and the stream
    // goes on for fifty more.
    constexpr uintptr_t MaxStream = 5000;
    std::atomic<bool> StopStream{false};
    std::atomic<uintptr_t> Sent{0};
    std::thread Stream([&] {
        for (uintptr_t Sender = 1; Sender <= MaxStream && !StopStream; ++Sender) {
            Module.Command(Sender, StreamText(Sender));
            Sent = Sender;
            std::this_thread::sleep_for(2ms);
        }
    });
    const bool AnsweredBeforeKill = Module.WaitForReplies(20 * DemoRows(StreamNode).size());
    const ::testing::AssertionResult Killed =
        AnsweredBeforeKill ? Server.Kill() : ::testing::AssertionFailure() << "not tried";
    const uintptr_t SentBeforeKill = Sent;
    const auto KillDeadline = Clock::now() + 60s;
    while (Killed && Sent < SentBeforeKill + 50 && Sent < MaxStream && Clock::now() < KillDeadline)
        std::this_thread::sleep_for(1ms);
    StopStream = true;
    Stream.join();
    ASSERT_TRUE(AnsweredBeforeKill) << "no answers while the server ran";
    ASSERT_TRUE(Killed);
    const uintptr_t LastSent = Sent;
    ASSERT_TRUE(Module.WaitForQueue());

    // Every request is answered once, in order: in full while the server
    // ran, echoed once it was gone.
    const std::vector<TAnswer> Stream1 = Answers(Module.Replies());
    ASSERT_EQ(Stream1.size(), LastSent);
    std::size_t Echoes = 0;
    for (uintptr_t Sender = 1; Sender <= LastSent; ++Sender) {
        const TAnswer &Answer = Stream1[Sender - 1];
        ASSERT_EQ(Answer.Sender, Sender);
        const TAnswerKind Kind = KindOf(Answer, Sender);
        EXPECT_NE(Kind, TAnswerKind::Wrong) << "request " << Sender << ": " << testing::PrintToString(Answer.Texts);
        if (Sender <= 20) {
            EXPECT_EQ(Kind, TAnswerKind::Full) << "request " << Sender << ", before the kill";
        }
        if (Sender > SentBeforeKill) {
            EXPECT_EQ(Kind, TAnswerKind::Echo) << "request " << Sender << ", sent after the kill";
        }
        Echoes += Kind == TAnswerKind::Echo ? 1 : 0;
    }
    std::printf("[ faults   ] kill: %zu requests, %zu answered in full, %zu echoed (kill after request %zu)\n",
                static_cast<std::size_t>(LastSent), static_cast<std::size_t>(LastSent) - Echoes, Echoes,
                static_cast<std::size_t>(SentBeforeKill));

    // The first request after the restart connects anew by itself.
    ASSERT_TRUE(Server.Start());
    const uintptr_t After = MaxStream + 1;
    Module.Command(After, StreamText(After));
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), LastSent + 1) << "one answer after the restart";
    EXPECT_EQ(All.back().Sender, After);
    EXPECT_EQ(KindOf(All.back(), After), TAnswerKind::Full) << testing::PrintToString(All.back().Texts);

    const std::vector<std::string> Lines = Module.LogMessages();
    const std::string Tail = TailOf(Lines);
    EXPECT_EQ(CountContaining(Lines, "> DBOpen:: Successfully connected to database"), 2u) << Tail;
    EXPECT_GE(CountContaining(Lines, "> DBOpen:: Cannot connect to database: "), 1u) << Tail;
    // No interval of failing fast: the killed server refused at once.
    EXPECT_EQ(CountContaining(Lines, "no connection is tried for the next"), 0u) << Tail;
    const auto LastFailure = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Contains(Line, "> DBOpen:: Cannot connect to database: ");
    });
    const auto LastConnect = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Contains(Line, "> DBOpen:: Successfully connected to database");
    });
    EXPECT_LT(LastConnect - Lines.rbegin(), LastFailure - Lines.rbegin())
        << "the new connection comes after the failed ones";
}

} // namespace
