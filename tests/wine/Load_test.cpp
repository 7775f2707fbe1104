// The built KELMSetup.dll under load: several host threads send setup
// requests through Command_Plugin at once, answered from the rows database
// (KELM_TEST_ROWS_DB) on the loopback server. Every request names its own
// sender and node, so that each reply is traced to the one request it
// answers. This program lies in a folder of its own, so that the log beside
// it holds only the lines of its own module.
#include "WinTestModule.h"

#include <cstdio>
#include <set>
#include <thread>

namespace {

using namespace kelm::wintest;
using Clock = std::chrono::steady_clock;

constexpr int HostThreads = 4;
constexpr int RequestsPerThread = 500;
constexpr uintptr_t SenderBase = 100000; // Sender = (thread + 1) * SenderBase + index

uintptr_t SenderOf(int Thread, int Index)
{
    return static_cast<uintptr_t>(Thread + 1) * SenderBase + static_cast<uintptr_t>(Index);
}

// The node a request names is its sender.
std::string RequestOf(uintptr_t Sender)
{
    return "Node=" + std::to_string(Sender);
}

TEST(Load, HostThreadsAreAnsweredCompletelyInOrderAndOnce)
{
    const std::string Folder = NewRunFolder();
    const TLogSince Log;
    TModuleCopy Copy(Folder);
    WriteFile(Copy.IniFile(), SettingsFor(Env("KELM_TEST_ROWS_DB")));
    Copy.Load();
    TReplies Replies;
    Copy.Start(Replies);

    // Warm-up: the connection is made before the measure.
    const std::string WarmUp = MarkerText(UniqueTag());
    Copy.Send(1, KELM_COMMAND_SETUP_REQUEST, WarmUp);
    Replies.RepliesBefore(MarkerReply(WarmUp));
    Replies.Clear();

    const auto Start = Clock::now();
    std::vector<std::thread> Hosts;
    for (int T = 0; T < HostThreads; ++T)
        Hosts.emplace_back([&, T] {
            for (int I = 0; I < RequestsPerThread; ++I) {
                const uintptr_t Sender = SenderOf(T, I);
                Copy.Send(Sender, KELM_COMMAND_SETUP_REQUEST, RequestOf(Sender));
            }
        });
    for (std::thread &Host : Hosts)
        Host.join();
    const auto Sent = Clock::now();
    const std::string Marker = MarkerText(UniqueTag());
    Copy.Send(2, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TReply> Got = Replies.RepliesBefore(MarkerReply(Marker));
    const auto Done = Clock::now();
    Copy.Unload();

    constexpr size_t Requests = static_cast<size_t>(HostThreads) * RequestsPerThread;
    const size_t RowsPerRequest = RowsAppended(0).size();
    const double Seconds = std::chrono::duration<double>(Done - Start).count();
    std::printf("[ load     ] %d host threads x %d setup requests: %zu replies; sending took %.0f ms, answering "
                "%.0f ms: %.0f requests/s, %.0f replies/s\n",
                HostThreads, RequestsPerThread, Got.size(),
                std::chrono::duration<double, std::milli>(Sent - Start).count(), Seconds * 1000.0,
                static_cast<double>(Requests) / Seconds, static_cast<double>(Got.size()) / Seconds);

    // Each thread's requests are answered in the order sent, each in full,
    // none skipped and none twice; every reply as the host expects it.
    std::vector<std::string> Failures;
    auto Fail = [&](const std::string &What) {
        if (Failures.size() < 20)
            Failures.push_back(What);
    };
    std::vector<int> Next(HostThreads, 0);
    const std::vector<TAnswer> All = Answers(Got);
    for (const TAnswer &Answer : All) {
        const uintptr_t Thread = Answer.Sender / SenderBase;
        const int Index = static_cast<int>(Answer.Sender % SenderBase);
        if (Thread < 1 || Thread > HostThreads) {
            Fail("an answer to the unknown sender " + std::to_string(Answer.Sender));
            continue;
        }
        int &Expected = Next[Thread - 1];
        if (Index != Expected)
            Fail("thread " + std::to_string(Thread - 1) + ": answer to request " + std::to_string(Index) +
                 ", expected request " + std::to_string(Expected));
        Expected = Index + 1;
        if (RowsAnswerKind(Answer, RequestOf(Answer.Sender), static_cast<int>(Answer.Sender)) != TAnswerKind::Full)
            Fail("request " + std::to_string(Answer.Sender) + ": " + testing::PrintToString(Answer.Texts));
    }
    for (const TReply &Reply : Got)
        if (!Reply.ZeroAfter || Reply.Name != "KELMSetup" || Reply.UserValue != UserValueOf(Replies))
            Fail("sender " + std::to_string(Reply.Sender) + ": no zero after the text, or a wrong name or value");
    for (const std::string &Failure : Failures)
        ADD_FAILURE() << Failure;
    EXPECT_EQ(All.size(), Requests);
    EXPECT_EQ(Got.size(), Requests * RowsPerRequest);
    for (int T = 0; T < HostThreads; ++T)
        EXPECT_EQ(Next[T], RequestsPerThread) << "thread " << T;

    // The log has one Count line for each request, with its four rows.
    const std::string Needle = "> DBGetKELMListByCallNode(Node=";
    std::multiset<uintptr_t> Counted;
    size_t OtherCounts = 0;
    for (const std::string &Line : LinesWith(Log.Text(), Needle)) {
        const size_t At = Line.find(Needle) + Needle.size();
        const uintptr_t Node = std::strtoul(Line.c_str() + At, nullptr, 10);
        if (Node / SenderBase < 1 || Node / SenderBase > HostThreads)
            continue; // the markers'
        Counted.insert(Node);
        if (Line.find("):: Count=4\r\n") == std::string::npos)
            ++OtherCounts;
    }
    EXPECT_EQ(Counted.size(), Requests);
    EXPECT_EQ(OtherCounts, 0u) << "Count lines with another count than four";
    for (int T = 0; T < HostThreads; ++T)
        for (int I = 0; I < RequestsPerThread; ++I)
            if (Counted.count(SenderOf(T, I)) != 1) {
                ADD_FAILURE() << "request " << SenderOf(T, I) << " has " << Counted.count(SenderOf(T, I))
                              << " Count lines";
                break;
            }
    if (!::testing::Test::HasFailure())
        RemoveFolder(Folder);
}

} // namespace
