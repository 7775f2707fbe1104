// One loaded module under load: eight host threads sending setup requests
// mixed with other commands, answered from the embedded demo database
// (examples/kelm-demo.sql). Every reply is checked as it comes, on the
// module's worker thread, so that nothing of the run is kept in memory.
//
// KELM_LOAD_COMMANDS sets the commands per host thread (default 20000); the
// sanitizer builds of the test command run fewer. KELM_LOAD_SERVER=1 puts
// the demo database on the program's loopback server instead (the server
// installation that KELM_FBSERVER_SYSROOT names, see support/fbserver.sh), for
// the throughput through a client and a server.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's allocator keeps freed memory aside and adds shadow memory:
// the process's figures say nothing about the module's own use there, and
// the sanitizer itself reports leaks.
constexpr bool MemoryFiguresMeaningful = false;
#else
constexpr bool MemoryFiguresMeaningful = true;
#endif

constexpr int HostThreads = 8;
constexpr uintptr_t SenderBase = 1000000; // Sender = thread * SenderBase + index + 1
constexpr int WarmUpCommands = 500;       // per thread
constexpr int QueuedAtStop = 2000;        // per thread, for the stop with a full queue
constexpr long ResidentGrowthBound = 32L << 20;
constexpr long HeapGrowthBound = 1L << 20;
constexpr auto AnswerTimeout = 600s;

int CommandsPerThread()
{
    const char *Text = std::getenv("KELM_LOAD_COMMANDS");
    const int Count = Text != nullptr && *Text != '\0' ? std::atoi(Text) : 20000;
    return std::clamp(Count, 100, static_cast<int>(SenderBase) - WarmUpCommands - QueuedAtStop - 1);
}

bool OverTheServer()
{
    const char *Text = std::getenv("KELM_LOAD_SERVER");
    return Text != nullptr && *Text != '\0' && std::string(Text) != "0";
}

// Creates the demo database for Module, on the embedded engine or on the
// loopback server; the settings that point the module at it. Where says which.
TDBSection DemoDatabase(const TTestModule &Module, std::string &Where)
{
    if (!OverTheServer()) {
        const std::string Database = Module.Dir() + "demo.fdb";
        CreateEmbeddedDatabase(Database, DemoSql());
        Where = "the embedded engine, " + Database;
        return {.DBFile = Database, .DBUser = "SYSDBA", .DBPass = "", .DBLang = "WIN1251", .DBTime = 0};
    }
    TFbTestServer &Server = TFbTestServer::Shared();
    const std::string Database = Server.DataDir() + Module.FileName() + "_demo.fdb";
    CreateServerDatabase(Server, Database, DemoSql());
    Where = "the loopback server, " + Server.Url(Database);
    return {.DBFile = Server.Url(Database),
            .DBUser = Server.User(),
            .DBPass = Server.Password(),
            .DBLang = "WIN1251",
            .DBTime = 0};
}

// What command Index of a host thread is: its type byte and node. Node 0
// stands for a request whose Node item does not convert.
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

// The command buffer; its text names its sender, so every reply can be
// traced to the one command it answers.
std::string CommandOf(int Thread, int Index, const std::string &Padding = "")
{
    const TCommandKind Kind = KindOf(Index);
    const std::string Seq = std::to_string(SenderOf(Thread, Index));
    std::string Text;
    if (Kind.Type == 1)
        Text = (Kind.Node != 0 ? "Node=" + std::to_string(Kind.Node) : "Node=x" + Seq) + ",Seq=" + Seq;
    else
        Text = "other " + Seq;
    return CommandBuffer(Kind.Type, Text + Padding);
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
            int Expected = FNextIndex[Thread];
            while (KindOf(Expected).Type != 1)
                ++Expected;
            if (Index != Expected)
                Fail("thread " + std::to_string(Thread) + ": reply to command " + std::to_string(Index) +
                     ", expected command " + std::to_string(Expected));
            FNextIndex[Thread] = Index + 1;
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
        if (std::string(Name) != "KELMSetup" || UserValue != reinterpret_cast<uintptr_t>(this))
            Fail("command " + std::to_string(Sender) + ": wrong name or user value");
        FChanged.notify_all();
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
    std::array<int, HostThreads> FNextIndex{};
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
    reinterpret_cast<TReplyChecker *>(UserValue)->Reply(Sender, Name, Text, Length, UserValue);
    return 0;
}

// Resident memory of this process in bytes (VmRSS).
long ResidentBytes()
{
    std::ifstream Status("/proc/self/status");
    std::string Line;
    while (std::getline(Status, Line))
        if (Line.rfind("VmRSS:", 0) == 0)
            return std::atol(Line.c_str() + 6) * 1024;
    return -1;
}

// Bytes that malloc has handed out and not had back, over all arenas.
long HeapInUse()
{
    return static_cast<long>(mallinfo2().uordblks);
}

double Mebibytes(long Bytes)
{
    return static_cast<double>(Bytes) / 1048576.0;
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

// Every host thread sends its commands [From, To), all at once.
void SendFromAllThreads(TTestModule &Module, int From, int To, const std::string &Padding = "")
{
    std::vector<std::thread> Hosts;
    for (int T = 0; T < HostThreads; ++T)
        Hosts.emplace_back([&, T] {
            for (int I = From; I < To; ++I) {
                const std::string Command = CommandOf(T, I, Padding);
                Module.Command(SenderOf(T, I), Command);
            }
        });
    for (std::thread &Host : Hosts)
        Host.join();
}

TEST(Load, EightHostThreadsAreAnsweredCompletelyInOrderAndOnce)
{
    TTestModule Module;
    std::string Where;
    Module.WriteSettings(SettingsText(DemoDatabase(Module, Where)));

    TReplyChecker Checker;
    ASSERT_STREQ(Module.Init(&CheckReply, reinterpret_cast<uintptr_t>(&Checker)), "KELMSetup");

    const int Commands = CommandsPerThread();
    const int End = WarmUpCommands + Commands;

    // Warm-up: the connection, the engine's caches and the log file exist.
    SendFromAllThreads(Module, 0, WarmUpCommands);
    ASSERT_TRUE(Checker.WaitForCommands(HostThreads * SetupRequests(0, WarmUpCommands)));
    const long ResidentAfterWarmUp = ResidentBytes();

    const auto Start = std::chrono::steady_clock::now();
    SendFromAllThreads(Module, WarmUpCommands, End);
    const auto Sent = std::chrono::steady_clock::now();
    const bool Answered = Checker.WaitForCommands(HostThreads * SetupRequests(0, End));
    const auto Done = std::chrono::steady_clock::now();
    const long ResidentAfterRun = ResidentBytes();

    TReplyChecker::TFigures Figures = Checker.Figures();
    const std::size_t ExpectedReplies = HostThreads * RepliesOf(0, End);
    const long long AnsweringMs =
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Done - Start).count());
    std::printf("[ load     ] database: %s\n", Where.c_str());
    std::printf("[ load     ] %d host threads x %d commands (%zu setup requests, %zu replies expected)\n",
                HostThreads, Commands, HostThreads * SetupRequests(WarmUpCommands, End),
                HostThreads * RepliesOf(WarmUpCommands, End));
    std::printf("[ load     ] after warm-up: %zu requests answered with %zu replies\n",
                HostThreads * SetupRequests(0, WarmUpCommands), HostThreads * RepliesOf(0, WarmUpCommands));
    std::printf("[ load     ] whole run: %zu requests answered, %zu replies; sending took %lld ms, answering %lld ms\n",
                Figures.Commands, Figures.Replies,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Sent - Start).count()),
                AnsweringMs);
    std::printf("[ load     ] throughput: %.0f setup requests answered per second\n",
                static_cast<double>(HostThreads * SetupRequests(WarmUpCommands, End)) * 1000.0 /
                    static_cast<double>(std::max(AnsweringMs, 1LL)));
    std::printf("[ load     ] resident memory: %.1f MiB after warm-up, %.1f MiB after the run%s\n",
                Mebibytes(ResidentAfterWarmUp), Mebibytes(ResidentAfterRun),
                MemoryFiguresMeaningful ? "" : " (sanitizer build: not compared)");
    ASSERT_TRUE(Answered) << Figures.Commands << " requests answered of " << HostThreads * SetupRequests(0, End);
    for (const std::string &Failure : Figures.Failures)
        ADD_FAILURE() << Failure;
    EXPECT_EQ(Figures.Replies, ExpectedReplies);
    EXPECT_EQ(Figures.Commands, HostThreads * SetupRequests(0, End));
    if (MemoryFiguresMeaningful) {
        EXPECT_LT(ResidentAfterRun - ResidentAfterWarmUp, ResidentGrowthBound);
    }

    // Stop with thousands queued: the worker is held in the first reply of a
    // fifty-row request while eight threads fill the queue, and let go once
    // Finalize_Plugin is under way.
    const std::string Padding = ",Pad=" + std::string(200, 'p');
    const int StopFrom = End + (31 - End % 16) % 16; // a Node=20 request
    ASSERT_EQ(KindOf(StopFrom).Node, 20);
    Checker.SkipTo(StopFrom);
    Checker.SetPadding(StopFrom, Padding);
    const long HeapBeforeStop = HeapInUse();
    Checker.HoldAt(SenderOf(0, StopFrom));
    Module.Command(SenderOf(0, StopFrom), CommandOf(0, StopFrom, Padding));
    ASSERT_TRUE(Checker.WaitUntilHeld());
    SendFromAllThreads(Module, StopFrom + 1, StopFrom + 1 + QueuedAtStop, Padding);

    std::thread Stopper([&] {
        Module.Finalize();
        Checker.MarkStopped();
    });
    // Finalize_Plugin logs this line before it waits for the worker. (The
    // worker is let go whatever comes, so that the stopper can end.)
    EXPECT_TRUE(Module.WaitForLogLine("KELMSetupManager finalizing..."));
    Checker.Release();
    Stopper.join();
    const long HeapAfterStop = HeapInUse();

    const TReplyChecker::TFigures Stop = Checker.Figures();
    const std::size_t Queued = HostThreads * SetupRequests(StopFrom + 1, StopFrom + 1 + QueuedAtStop);
    const std::size_t AnsweredAtStop = Stop.Commands - Figures.Commands;
    std::printf("[ load     ] stop: %zu setup requests queued behind the one in hand, %zu answered, %zu dropped\n",
                Queued, AnsweredAtStop - 1, Queued + 1 - AnsweredAtStop);
    std::printf("[ load     ] heap in use: %.1f MiB before the stop phase, %.1f MiB after Finalize_Plugin%s\n",
                Mebibytes(HeapBeforeStop), Mebibytes(HeapAfterStop),
                MemoryFiguresMeaningful ? "" : " (sanitizer build: not compared)");
    for (const std::string &Failure : Stop.Failures)
        ADD_FAILURE() << Failure;
    EXPECT_TRUE(Stop.LastComplete) << "the request in hand was not finished";
    EXPECT_GE(AnsweredAtStop, 1u);
    EXPECT_GE(Queued + 1 - AnsweredAtStop, 1000u) << "the queue was not full at the stop";
    EXPECT_EQ(Stop.AfterStop, 0u) << "callbacks after Finalize_Plugin returned";
    if (MemoryFiguresMeaningful) {
        EXPECT_LT(HeapAfterStop - HeapBeforeStop, HeapGrowthBound) << "the dropped commands were not freed";
    }
}

} // namespace
