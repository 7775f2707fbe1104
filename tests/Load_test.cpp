// One loaded module under load: host threads sending setup requests mixed
// with other commands at once, answered from the demo database
// (examples/kelm-demo.sql). Every reply is checked as it comes, on the
// module's worker thread, so that nothing of the run is kept in memory; the
// log is read once at the end. One source for the Linux and the Windows test
// programs: LoadShape and LoadDatabase (support/Scenarios.h) give each
// system's host threads and database.
//
// Linux: eight host threads on the embedded engine; KELM_LOAD_SERVER=1 puts
// the demo database on the program's loopback server instead (the server
// installation that KELM_FBSERVER_SYSROOT names, see support/fbserver.sh),
// for the throughput through a client and a server. Windows: four host
// threads, on the loopback server of with-fbserver.sh. KELM_LOAD_COMMANDS
// sets the commands per host thread (default 20000 on Linux, 728 under Wine:
// at least 500 setup requests each); the sanitizer builds of the test
// command run fewer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/Process.h"
#include "support/Scenarios.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

constexpr uintptr_t SenderBase = 1000000; // Sender = thread * SenderBase + index + 1
constexpr int WarmUpCommands = 500;       // per thread
constexpr int QueuedAtStop = 2000;        // per thread, for the stop with a full queue
constexpr long long ResidentGrowthBound = 32LL << 20;
constexpr long long HeapGrowthBound = 1LL << 20;
constexpr auto AnswerTimeout = 600s;

const int HostThreads = LoadShape().HostThreads;

int CommandsPerThread()
{
    const char *Text = std::getenv("KELM_LOAD_COMMANDS");
    const int Count = Text != nullptr && *Text != '\0' ? std::atoi(Text) : LoadShape().CommandsPerThread;
    return std::clamp(Count, 100, static_cast<int>(SenderBase) - WarmUpCommands - QueuedAtStop - 1);
}

// What command Index of a host thread is: its type byte and node. Node 0
// stands for a request whose Node item is "x" and the sender: a hexadecimal
// number, which names no node of the demo database.
struct TCommandKind {
    uint8_t Type;
    int Node;
};

TCommandKind KindOf(int Index)
{
    static const TCommandKind Kinds[16] = {
        {1, 17}, {2, 0}, {1, 18}, {7, 0}, {1, 99}, {1, 17}, {2, 0}, {1, 0},
        {1, 18}, {7, 0}, {1, 17}, {1, 99}, {2, 0}, {1, 18}, {1, 17}, {1, 20},
    };
    return Kinds[Index % 16];
}

uintptr_t SenderOf(int Thread, int Index)
{
    return static_cast<uintptr_t>(Thread) * SenderBase + static_cast<uintptr_t>(Index) + 1;
}

// The node that the module asks the database for, for the setup request
// Sender.
int QueriedNode(uintptr_t Sender)
{
    const int Node = KindOf(static_cast<int>((Sender - 1) % SenderBase)).Node;
    return Node != 0 ? Node : static_cast<int>(std::stoll(std::to_string(Sender), nullptr, 16));
}

// The command's text after its type byte; it names its sender, so every
// reply and log line can be traced to the one command it belongs to.
std::string TextOf(int Thread, int Index, const std::string &Padding = "")
{
    const TCommandKind Kind = KindOf(Index);
    const std::string Seq = std::to_string(SenderOf(Thread, Index));
    std::string Text;
    if (Kind.Type == 1)
        Text = (Kind.Node != 0 ? "Node=" + std::to_string(Kind.Node) : "Node=x" + Seq) + ",Seq=" + Seq;
    else
        Text = "other " + Seq;
    return Text + Padding;
}

std::string CommandOf(int Thread, int Index, const std::string &Padding = "")
{
    return CommandBuffer(KindOf(Index).Type, TextOf(Thread, Index, Padding));
}

// Checks each reply against the command it names, on the worker thread.
class TReplyChecker {
public:
    void Reply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length, uintptr_t UserValue)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        ++FReplies;
        if (FStopped)
            ++FAfterStop;
        const int Thread = static_cast<int>((Sender - 1) / SenderBase);
        const int Index = static_cast<int>((Sender - 1) % SenderBase);
        if (Sender == 0 || Thread >= HostThreads) {
            Fail("reply with the unknown sender " + std::to_string(Sender));
            return;
        }
        if (Sender != FCurrent) {
            FinishCurrent();
            // Each thread's setup requests are answered in the order sent,
            // none skipped and none twice.
            int Expected = FNextIndex[static_cast<std::size_t>(Thread)];
            while (KindOf(Expected).Type != 1)
                ++Expected;
            if (Index != Expected)
                Fail("thread " + std::to_string(Thread) + ": reply to command " + std::to_string(Index) +
                     ", expected command " + std::to_string(Expected));
            FNextIndex[static_cast<std::size_t>(Thread)] = Index + 1;
            FCurrent = Sender;
            FCurrentPadding = Index >= FPaddedFrom ? FPadding : std::string();
            FRows = DemoRows(KindOf(Index).Node);
            FGot = 0;
            ++FCommands;
        }
        const std::string Received = CommandOf(Thread, Index, FCurrentPadding);
        std::string Expected = Received;
        if (!FRows.empty()) {
            if (FGot >= FRows.size()) {
                Fail("command " + std::to_string(Sender) + " got more replies than rows");
                return;
            }
            Expected += ReplyValues(FRows[FGot]);
        } else if (FGot > 0) {
            Fail("command " + std::to_string(Sender) + " echoed twice");
            return;
        }
        ++FGot;
        if (Sender == FHoldAt) {
            FHoldAt = 0;
            FHeld = true;
            FChanged.notify_all();
            FChanged.wait(Guard, [&] { return !FHeld; });
        }
        if (Length < 0 || std::string(Text, static_cast<std::size_t>(Length)) != Expected || Text[Length] != '\0')
            Fail("command " + std::to_string(Sender) + ": reply " + std::to_string(FGot) + " differs");
        if (std::string(Name) != "KELMSetup" || UserValue != UserValueOf(*this))
            Fail("command " + std::to_string(Sender) + ": wrong name or user value");
        FChanged.notify_all();
    }

    // The user value under which the module is started with CheckReply for
    // Checker: its address with HighBits flipped, which CheckReply flips back.
    static uintptr_t UserValueOf(const TReplyChecker &Checker)
    {
        return reinterpret_cast<uintptr_t>(&Checker) ^ HighBits;
    }

    // Commands from Index on carry Padding after their text.
    void SetPadding(int Index, const std::string &Padding)
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FPaddedFrom = Index;
        FPadding = Padding;
    }

    // Waits until Commands setup requests have had all their replies.
    bool WaitForCommands(std::size_t Commands)
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, AnswerTimeout, [&] { return FCommands >= Commands && CurrentComplete(); });
    }

    // Commands below Index of every thread are never sent.
    void SkipTo(int Index)
    {
        std::lock_guard<std::mutex> Guard(FLock);
        for (int &Next : FNextIndex)
            Next = std::max(Next, Index);
    }

    // The first reply to Sender blocks the worker until Release.
    void HoldAt(uintptr_t Sender)
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FHoldAt = Sender;
    }
    bool WaitUntilHeld()
    {
        std::unique_lock<std::mutex> Guard(FLock);
        return FChanged.wait_for(Guard, AnswerTimeout, [&] { return FHeld; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FHeld = false;
        FChanged.notify_all();
    }

    void MarkStopped()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FStopped = true;
    }

    // The command being answered last has all its replies.
    bool CurrentComplete() const { return FCurrent == 0 || FGot == std::max<std::size_t>(FRows.size(), 1); }

    struct TFigures {
        std::size_t Replies, Commands, AfterStop;
        bool LastComplete;
        std::vector<std::string> Failures;
    };
    TFigures Figures()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        return {FReplies, FCommands, FAfterStop, CurrentComplete(), FFailures};
    }

private:
    void FinishCurrent()
    {
        if (!CurrentComplete())
            Fail("command " + std::to_string(FCurrent) + " got " + std::to_string(FGot) + " of " +
                 std::to_string(std::max<std::size_t>(FRows.size(), 1)) + " replies before the next one");
    }
    void Fail(const std::string &What)
    {
        if (FFailures.size() < 20)
            FFailures.push_back(What);
        else if (FFailures.size() == 20)
            FFailures.push_back("...");
    }

    std::mutex FLock; // guards everything below
    std::condition_variable FChanged;
    std::vector<int> FNextIndex = std::vector<int>(static_cast<std::size_t>(HostThreads), 0);
    uintptr_t FCurrent = 0;
    std::vector<TDemoRow> FRows;
    std::size_t FGot = 0;
    std::size_t FReplies = 0;
    std::size_t FCommands = 0;
    std::size_t FAfterStop = 0;
    bool FStopped = false;
    uintptr_t FHoldAt = 0;
    bool FHeld = false;
    int FPaddedFrom = static_cast<int>(SenderBase);
    std::string FPadding;
    std::string FCurrentPadding;
    std::vector<std::string> FFailures;
};

int32_t KELM_CALL CheckReply(uintptr_t Sender, const char *Name, const char *Text, int32_t Length,
                             uintptr_t UserValue)
{
    reinterpret_cast<TReplyChecker *>(UserValue ^ HighBits)->Reply(Sender, Name, Text, Length, UserValue);
    return 0;
}

// A figure in MiB, or "not measured" where the system gives none.
std::string MiB(long long Bytes)
{
    if (Bytes < 0)
        return "not measured";
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.1f MiB", static_cast<double>(Bytes) / 1048576.0);
    return Text;
}

// " (<caveat>: not compared)" where this build's memory figures are not
// compared.
std::string MemoryNote()
{
    const char *Caveat = MemoryFiguresCaveat();
    return Caveat != nullptr ? std::string(" (") + Caveat + ": not compared)" : std::string();
}

// The setup requests among commands [From, To) of one thread.
std::size_t SetupRequests(int From, int To)
{
    std::size_t Count = 0;
    for (int I = From; I < To; ++I)
        Count += KindOf(I).Type == 1 ? 1 : 0;
    return Count;
}

std::size_t RepliesOf(int From, int To)
{
    std::size_t Count = 0;
    for (int I = From; I < To; ++I)
        if (KindOf(I).Type == 1)
            Count += std::max<std::size_t>(DemoRows(KindOf(I).Node).size(), 1);
    return Count;
}

// Every host thread sends its commands [From, To), all at once. Returns how
// many calls of Command_Plugin did not return 0.
std::size_t SendFromAllThreads(TTestModule &Module, int From, int To, const std::string &Padding = "")
{
    std::atomic<std::size_t> Refused{0};
    std::vector<std::thread> Hosts;
    for (int T = 0; T < HostThreads; ++T)
        Hosts.emplace_back([&, T] {
            for (int I = From; I < To; ++I) {
                const std::string Command = CommandOf(T, I, Padding);
                if (Module.Command(SenderOf(T, I), Command) != 0)
                    ++Refused;
            }
        });
    for (std::thread &Host : Hosts)
        Host.join();
    return Refused;
}

// The sender that the "MSG: " message Line of a command of this test names
// (its Seq= value, or the number after "other "); 0 for any other line.
uintptr_t SenderOfMessage(const std::string &Line)
{
    for (const char *Mark : {",Seq=", "MSG: other "}) {
        const std::size_t At = Line.find(Mark);
        if (Line.rfind("MSG: ", 0) == 0 && At != std::string::npos)
            return static_cast<uintptr_t>(std::strtoull(Line.c_str() + At + std::string(Mark).size(), nullptr, 10));
    }
    return 0;
}

// The log of commands [0, End) of every thread: each has one "MSG: " line,
// and each setup request the Count line of its node with the number of its
// rows right after it. The failures, at most 20.
std::vector<std::string> CheckLog(const std::vector<std::string> &Lines, int End)
{
    std::vector<std::string> Failures;
    auto Fail = [&](const std::string &What) {
        if (Failures.size() < 20)
            Failures.push_back(What);
    };
    const std::string CountLine = "> DBGetKELMListByCallNode(Node=";
    std::map<uintptr_t, int> Messages; // of the commands [0, End), by sender
    uintptr_t Awaiting = 0;            // the setup request whose Count line comes next
    for (const std::string &Line : Lines) {
        const std::size_t At = Line.find(CountLine);
        if (At != std::string::npos) {
            if (Awaiting == 0)
                continue; // the stop phase's, after End
            const int Node = QueriedNode(Awaiting);
            const std::string Expected = CountLine + std::to_string(Node) +
                                         "):: Count=" + std::to_string(DemoRows(Node).size());
            if (Line.compare(At, std::string::npos, Expected) != 0)
                Fail("request " + std::to_string(Awaiting) + ": \"" + Line + "\", expected \"" + Expected + "\"");
            Awaiting = 0;
            continue;
        }
        const uintptr_t Sender = SenderOfMessage(Line);
        if (Sender == 0)
            continue;
        if (Awaiting != 0)
            Fail("request " + std::to_string(Awaiting) + " has no Count line before the next command");
        Awaiting = 0;
        const int Thread = static_cast<int>((Sender - 1) / SenderBase);
        const int Index = static_cast<int>((Sender - 1) % SenderBase);
        if (Thread >= HostThreads || Index >= End)
            continue;
        if (Line != "MSG: " + TextOf(Thread, Index))
            Fail("command " + std::to_string(Sender) + ": \"" + Line + "\"");
        ++Messages[Sender];
        Awaiting = KindOf(Index).Type == 1 ? Sender : 0;
    }
    for (int T = 0; T < HostThreads; ++T)
        for (int I = 0; I < End; ++I)
            if (const auto Found = Messages.find(SenderOf(T, I)); Found == Messages.end() || Found->second != 1)
                Fail("command " + std::to_string(SenderOf(T, I)) + " has " +
                     std::to_string(Found == Messages.end() ? 0 : Found->second) + " MSG lines");
    return Failures;
}

TEST(Load, HostThreadsAreAnsweredCompletelyInOrderAndOnce)
{
    TTestModule Module;
    std::string Where;
    Module.WriteSettings(SettingsText(LoadDatabase(Module, Where)));

    TReplyChecker Checker;
    ASSERT_STREQ(Module.Init(&CheckReply, TReplyChecker::UserValueOf(Checker)), "KELMSetup");

    const int Commands = CommandsPerThread();
    const int End = WarmUpCommands + Commands;

    // Warm-up: the connection, the engine's caches and the log file exist.
    std::size_t Refused = SendFromAllThreads(Module, 0, WarmUpCommands);
    ASSERT_TRUE(Checker.WaitForCommands(HostThreads * SetupRequests(0, WarmUpCommands)));
    const long long ResidentAfterWarmUp = ResidentBytes();

    const auto Start = std::chrono::steady_clock::now();
    Refused += SendFromAllThreads(Module, WarmUpCommands, End);
    const auto Sent = std::chrono::steady_clock::now();
    const bool Answered = Checker.WaitForCommands(HostThreads * SetupRequests(0, End));
    const auto Done = std::chrono::steady_clock::now();
    const long long ResidentAfterRun = ResidentBytes();

    TReplyChecker::TFigures Figures = Checker.Figures();
    const std::size_t ExpectedReplies = HostThreads * RepliesOf(0, End);
    const std::size_t RunRequests = HostThreads * SetupRequests(WarmUpCommands, End);
    const std::size_t RunReplies = HostThreads * RepliesOf(WarmUpCommands, End);
    const long long AnsweringMs =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Done - Start).count());
    const double AnsweringSeconds = static_cast<double>(std::max(AnsweringMs, 1LL)) / 1000.0;
    std::printf("[ load     ] database: %s\n", Where.c_str());
    std::printf("[ load     ] %d host threads x %d commands (%zu setup requests, %zu replies expected)\n",
                HostThreads, Commands, RunRequests, RunReplies);
    std::printf("[ load     ] after warm-up: %zu requests answered with %zu replies\n",
                HostThreads * SetupRequests(0, WarmUpCommands), HostThreads * RepliesOf(0, WarmUpCommands));
    std::printf("[ load     ] whole run: %zu requests answered, %zu replies; sending took %lld ms, answering %lld ms\n",
                Figures.Commands, Figures.Replies,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Sent - Start).count()),
                AnsweringMs);
    std::printf("[ load     ] throughput: %.0f setup requests answered per second, %.0f replies per second\n",
                static_cast<double>(RunRequests) / AnsweringSeconds,
                static_cast<double>(RunReplies) / AnsweringSeconds);
    std::printf("[ load     ] resident memory: %s after warm-up, %s after the run%s\n",
                MiB(ResidentAfterWarmUp).c_str(), MiB(ResidentAfterRun).c_str(), MemoryNote().c_str());
    ASSERT_TRUE(Answered) << Figures.Commands << " requests answered of " << HostThreads * SetupRequests(0, End);
    for (const std::string &Failure : Figures.Failures)
        ADD_FAILURE() << Failure;
    EXPECT_EQ(Figures.Replies, ExpectedReplies);
    EXPECT_EQ(Figures.Commands, HostThreads * SetupRequests(0, End));
    if (MemoryFiguresCaveat() == nullptr) {
        EXPECT_LT(ResidentAfterRun - ResidentAfterWarmUp, ResidentGrowthBound);
    }

    // Stop with thousands queued: the worker is held in the first reply of a
    // fifty-row request while the host threads fill the queue, and let go
    // once Finalize_Plugin is under way.
    const std::string Padding = ",Pad=" + std::string(200, 'p');
    const int StopFrom = End + (31 - End % 16) % 16; // a Node=20 request
    ASSERT_EQ(KindOf(StopFrom).Node, 20);
    Checker.SkipTo(StopFrom);
    Checker.SetPadding(StopFrom, Padding);
    const long long HeapBeforeStop = HeapBytesInUse();
    Checker.HoldAt(SenderOf(0, StopFrom));
    if (Module.Command(SenderOf(0, StopFrom), CommandOf(0, StopFrom, Padding)) != 0)
        ++Refused;
    ASSERT_TRUE(Checker.WaitUntilHeld());
    Refused += SendFromAllThreads(Module, StopFrom + 1, StopFrom + 1 + QueuedAtStop, Padding);

    std::thread Stopper([&] {
        Module.Finalize();
        Checker.MarkStopped();
    });
    // Finalize_Plugin logs this line before it waits for the worker. (The
    // worker is let go whatever comes, so that the stopper can end.)
    EXPECT_TRUE(Module.WaitForLogLine("KELMSetupManager finalizing..."));
    Checker.Release();
    Stopper.join();
    const long long HeapAfterStop = HeapBytesInUse();

    const TReplyChecker::TFigures Stop = Checker.Figures();
    const std::size_t Queued = HostThreads * SetupRequests(StopFrom + 1, StopFrom + 1 + QueuedAtStop);
    const std::size_t AnsweredAtStop = Stop.Commands - Figures.Commands;
    std::printf("[ load     ] stop: %zu setup requests queued behind the one in hand, %zu answered, %zu dropped\n",
                Queued, AnsweredAtStop - 1, Queued + 1 - AnsweredAtStop);
    std::printf("[ load     ] heap in use: %s before the stop phase, %s after Finalize_Plugin%s\n",
                MiB(HeapBeforeStop).c_str(), MiB(HeapAfterStop).c_str(), MemoryNote().c_str());
    for (const std::string &Failure : Stop.Failures)
        ADD_FAILURE() << Failure;
    EXPECT_TRUE(Stop.LastComplete) << "the request in hand was not finished";
    EXPECT_GE(AnsweredAtStop, 1u);
    EXPECT_GE(Queued + 1 - AnsweredAtStop, 1000u) << "the queue was not full at the stop";
    EXPECT_EQ(Stop.AfterStop, 0u) << "callbacks after Finalize_Plugin returned";
    EXPECT_EQ(Refused, 0u) << "calls of Command_Plugin that did not return 0";
    if (MemoryFiguresCaveat() == nullptr) {
        EXPECT_LT(HeapAfterStop - HeapBeforeStop, HeapGrowthBound) << "the dropped commands were not freed";
    }

    // The log has one line for each command of the run, and each setup
    // request the count of its rows.
    for (const std::string &Failure : CheckLog(Module.LogMessages(), End))
        ADD_FAILURE() << Failure;
}

} // namespace
