// A loaded module whose database server is frozen or given another database
// file under it, or does not answer at all (a server killed and started again:
// ServerRestart_test.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/NameSandbox.h"
#include "support/FbTestServer.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

std::string StreamText(uintptr_t Sender)
{
    return Request("Node=17,Seq=" + std::to_string(Sender));
}

TAnswerKind KindOf(const TAnswer &Answer, uintptr_t Sender)
{
    return kelm::test::KindOf(Answer, StreamText(Sender), 17);
}

long long MillisecondsBetween(Clock::time_point From, Clock::time_point To)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count());
}

// Milliseconds from Since until the first reply to each of the senders First
// to First + Count - 1 (-1 for one that got none within Timeout).
std::vector<long long> FirstReplyTimes(const TTestModule &Module, uintptr_t First, uintptr_t Count,
                                       Clock::time_point Since, std::chrono::milliseconds Timeout = 120s)
{
    std::vector<long long> Times(Count, -1);
    std::size_t Seen = 0;
    const auto Deadline = Clock::now() + Timeout;
    while (Seen < Count && Clock::now() < Deadline) {
        for (const TReply &Reply : Module.Replies())
            if (Reply.Sender >= First && Reply.Sender < First + Count && Times[Reply.Sender - First] < 0) {
                Times[Reply.Sender - First] = MillisecondsBetween(Since, Clock::now());
                ++Seen;
            }
        std::this_thread::sleep_for(2ms);
    }
    return Times;
}

// The line that names an abandoned request and the time of failing fast it
// begins, and the end of the line of each request not tried meanwhile.
constexpr const char *Abandoned = "The database server did not answer within ";
constexpr const char *FailingFast = "; no connection is tried for the next 10000 ms";
constexpr const char *StillFailingFast = "; no connection is tried for another ";

// A Firebird server of this test program's own, which the tests freeze and
// give other database files. Started on the main thread.
class ServerFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FDir = std::make_unique<TTempDir>();
        FServer = std::make_unique<TFbTestServer>(FDir->Path() + "server");
    }
    static void TearDownTestSuite()
    {
        FServer.reset();
        FDir.reset();
    }
    void SetUp() override
    {
        FServer->Continue();
        FServer->Start();
    }
    void TearDown() override
    {
        FServer->Continue();
        FServer->Start();
    }

    // A database on the server holding Sql, and the module's settings
    // pointing at it.
    std::string UseDatabase(const std::string &Name, const std::string &Sql, int DBTime = 0)
    {
        const std::string Path = FServer->DataDir() + Module.FileName() + "_" + Name;
        CreateServerDatabase(*FServer, Path, Sql);
        Module.WriteSettings(SettingsText(ServerSection(*FServer, Path, DBTime)));
        return Path;
    }

    // Sends the stream request of Sender and waits for its whole answer.
    TAnswer Ask(uintptr_t Sender)
    {
        Module.Command(Sender, StreamText(Sender));
        EXPECT_TRUE(Module.WaitForQueue()) << "no answer to " << Sender;
        const std::vector<TAnswer> All = Answers(Module.Replies());
        return All.empty() ? TAnswer{0, {}} : All.back();
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    TTestModule Module;
};

std::unique_ptr<TTempDir> ServerFaults::FDir;
std::unique_ptr<TFbTestServer> ServerFaults::FServer;

TEST_F(ServerFaults, FrozenForAFewSecondsThenContinued)
{
    UseDatabase("pause.fdb", DemoSql());
    Module.Init();
    ASSERT_EQ(KindOf(Ask(1), 1), TAnswerKind::Full);

    // Requests every 250 ms while the server is stopped for three seconds.
    constexpr uintptr_t First = 2;
    constexpr uintptr_t Count = 12;
    std::vector<Clock::time_point> SentAt;
    FServer->Pause();
    const auto Paused = Clock::now();
    for (uintptr_t Sender = First; Sender < First + Count; ++Sender) {
        SentAt.push_back(Clock::now());
        Module.Command(Sender, StreamText(Sender));
        std::this_thread::sleep_for(250ms);
    }
    FServer->Continue();
    const auto Continued = Clock::now();

    // Wait times are only measured and printed; what is asserted is that
    // every request is answered.
    std::vector<Clock::time_point> AnsweredAt(Count);
    std::set<uintptr_t> Seen;
    const auto Deadline = Clock::now() + 120s;
    while (Seen.size() < Count && Clock::now() < Deadline) {
        for (const TReply &Reply : Module.Replies())
            if (Reply.Sender >= First && Reply.Sender < First + Count && Seen.insert(Reply.Sender).second)
                AnsweredAt[Reply.Sender - First] = Clock::now();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    std::size_t Full = 0;
    std::size_t Echoed = 0;
    long long LongestWait = 0;
    for (uintptr_t Sender = First; Sender < First + Count; ++Sender) {
        if (Seen.count(Sender) == 0)
            continue;
        LongestWait = std::max(LongestWait, MillisecondsBetween(SentAt[Sender - First], AnsweredAt[Sender - First]));
        for (const TAnswer &Answer : All)
            if (Answer.Sender == Sender) {
                Full += KindOf(Answer, Sender) == TAnswerKind::Full ? 1 : 0;
                Echoed += KindOf(Answer, Sender) == TAnswerKind::Echo ? 1 : 0;
            }
    }
    std::printf("[ faults   ] freeze: server stopped for %lld ms; %zu of %zu requests answered (%zu in full, %zu "
                "echoed); the first waited %lld ms, the longest %lld ms; the last answer %lld ms after SIGCONT\n",
                MillisecondsBetween(Paused, Continued), Seen.size(), static_cast<std::size_t>(Count), Full, Echoed,
                Seen.count(First) != 0 ? MillisecondsBetween(SentAt[0], AnsweredAt[0]) : -1LL, LongestWait,
                Seen.empty() ? -1LL
                             : MillisecondsBetween(Continued, *std::max_element(AnsweredAt.begin(), AnsweredAt.end())));
    EXPECT_EQ(Seen.size(), Count);
    EXPECT_EQ(Full + Echoed, Seen.size()) << "an answer was neither the rows nor the echo";
    // Nothing was lost while the server stood still: the module still answers.
    EXPECT_NE(KindOf(Ask(100), 100), TAnswerKind::Wrong);
}

TEST_F(ServerFaults, DatabaseFileReplacedByOneWithoutTheProcedure)
{
    // A short idle time, so that the connection to the old file ends soon
    // after the replacement and the module attaches to the new one.
    constexpr int IdleTime = 200;
    const std::string Path = UseDatabase("replaced.fdb", DemoSql(), IdleTime);
    Module.Init();
    ASSERT_EQ(KindOf(Ask(1), 1), TAnswerKind::Full);

    const std::string Other = FServer->DataDir() + Module.FileName() + "_other.fdb";
    CreateServerDatabase(*FServer, Other, TestSql("kelm_no_procedure.sql"));
    fs::rename(Other, Path);

    // Requests, each after the connection has been idle long enough to be
    // closed, until the first echo; every later one is echoed too.
    uintptr_t Sender = 2;
    std::optional<uintptr_t> FirstEcho;
    const auto Deadline = Clock::now() + 60s;
    while (!FirstEcho && Clock::now() < Deadline) {
        const TAnswerKind Kind = KindOf(Ask(Sender), Sender);
        ASSERT_NE(Kind, TAnswerKind::Wrong) << "request " << Sender;
        if (Kind == TAnswerKind::Echo)
            FirstEcho = Sender;
        ++Sender;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * IdleTime));
    }
    ASSERT_TRUE(FirstEcho) << "the module never reached the new file";
    for (int I = 0; I < 3; ++I, ++Sender)
        EXPECT_EQ(KindOf(Ask(Sender), Sender), TAnswerKind::Echo);

    const std::string Log = Module.LogBytes();
    EXPECT_TRUE(Contains(Log, "> DBGetKELMListByCallNode(Node=17):: FAIL: ")) << Log;
    EXPECT_TRUE(Contains(Log, "SP_GETKELMLISTBYNODE")) << Log;
    std::printf("[ faults   ] replaced file: first echo at request %zu of %zu\n",
                static_cast<std::size_t>(*FirstEcho), static_cast<std::size_t>(Sender - 1));
}

// A server that stops answering holds no request longer than a deadline:
// the request in hand is abandoned and echoed, the ones queued behind it are
// echoed at once, and once the server answers again, so does the module.
TEST_F(ServerFaults, AFrozenServerHasEveryRequestEchoedWithinItsDeadline)
{
    UseDatabase("frozen.fdb", DemoSql());
    Module.Init();
    ASSERT_EQ(KindOf(Ask(1), 1), TAnswerKind::Full);

    constexpr uintptr_t First = 2;
    constexpr uintptr_t Count = 6;
    FServer->Pause();
    const auto Paused = Clock::now();
    for (uintptr_t Sender = First; Sender < First + Count; ++Sender)
        Module.Command(Sender, StreamText(Sender));
    const std::vector<long long> Times = FirstReplyTimes(Module, First, Count, Paused);
    ASSERT_TRUE(Module.WaitForQueue());
    for (uintptr_t Sender = First; Sender < First + Count; ++Sender) {
        EXPECT_GE(Times[Sender - First], 0) << "request " << Sender << " was not answered";
        const std::vector<TAnswer> All = Answers(Module.Replies());
        for (const TAnswer &Answer : All)
            if (Answer.Sender == Sender) {
                EXPECT_EQ(KindOf(Answer, Sender), TAnswerKind::Echo) << "request " << Sender;
            }
    }
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, FailingFast), 1u) << "one time of failing fast for the whole stall";
    EXPECT_EQ(CountContaining(Lines, "(connection test); the connection was dropped" + std::string(FailingFast)), 1u);
    // Each request echoed without an attempt says why.
    EXPECT_EQ(CountContaining(Lines, "(connection test); the connection was dropped" + std::string(StillFailingFast)),
              Count - 1);

    // Once the server answers again, so does the module: at the latest with
    // the first request after the time of failing fast.
    FServer->Continue();
    const auto Continued = Clock::now();
    uintptr_t Sender = First + Count;
    long long FullAfter = -1;
    while (FullAfter < 0 && Clock::now() < Continued + 60s) {
        if (KindOf(Ask(Sender), Sender) == TAnswerKind::Full)
            FullAfter = MillisecondsBetween(Continued, Clock::now());
        ++Sender;
        std::this_thread::sleep_for(250ms);
    }
    std::printf("[ stalls   ] frozen server: %zu requests answered, the first (in hand) echoed after %lld ms, the "
                "last after %lld ms; the first full answer %lld ms after SIGCONT\n",
                static_cast<std::size_t>(std::count_if(Times.begin(), Times.end(), [](long long T) { return T >= 0; })),
                Times.front(), *std::max_element(Times.begin(), Times.end()), FullAfter);
    EXPECT_GE(FullAfter, 0) << "no full answer after the server came back";
    // Generous: each request is answered within about one deadline (5 s).
    EXPECT_LT(*std::max_element(Times.begin(), Times.end()), 30000);
}

// The server stops in the middle of a query: the blocked call is abandoned,
// its request echoed and the failure logged on its FAIL line.
TEST_F(ServerFaults, AServerFrozenDuringAQueryHasTheQueryAbandoned)
{
    UseDatabase("slow.fdb", TestSql("kelm_slow.sql"));
    Module.Init();
    Module.Command(1, Request("Node=1")); // connects
    Module.Command(2, Request("Node=5"));
    ASSERT_TRUE(Module.WaitForLogLine("MSG: Node=5"));
    FServer->Pause();
    const auto Paused = Clock::now();
    ASSERT_TRUE(Module.WaitForReplies(2));
    const long long EchoedAfter = MillisecondsBetween(Paused, Clock::now());
    EXPECT_EQ(Module.Replies()[1].Text, Request("Node=5"));
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "DBGetKELMListByCallNode(Node=5):: FAIL: " + std::string(Abandoned)), 1u);
    EXPECT_EQ(CountContaining(Lines, FailingFast), 1u);
    std::printf("[ stalls   ] server frozen during a query: echoed %lld ms after SIGSTOP\n", EchoedAfter);
    FServer->Continue();
}

// Finalize_Plugin returns although the server does not answer: the request
// in hand (blocked in a query), or the closing of an open connection.
TEST_F(ServerFaults, FinalizeReturnsWhileTheServerIsFrozen)
{
    struct TCase {
        const char *Title;
        bool RequestInHand;
    };
    for (const TCase &Case : {TCase{"request in hand", true}, TCase{"idle connection", false}}) {
        SCOPED_TRACE(Case.Title);
        TTestModule Stopped;
        const std::string Path = FServer->DataDir() + Stopped.FileName() + "_slow.fdb";
        CreateServerDatabase(*FServer, Path, TestSql("kelm_slow.sql"));
        Stopped.WriteSettings(SettingsText({.DBFile = FServer->Url(Path),
                                            .DBUser = FServer->User(),
                                            .DBPass = FServer->Password(),
                                            .DBTime = 0}));
        Stopped.Init();
        Stopped.Command(1, Request("Node=1")); // connects
        ASSERT_TRUE(Stopped.WaitForQueue());
        Stopped.Command(2, Request("Node=2"));
        if (Case.RequestInHand)
            ASSERT_TRUE(Stopped.WaitForLogLine("MSG: Node=2"));
        else
            ASSERT_TRUE(Stopped.WaitForQueue());
        FServer->Pause();
        const auto Stop = Clock::now();
        Stopped.Finalize();
        const long long StopTook = MillisecondsBetween(Stop, Clock::now());
        const std::size_t RepliesAtReturn = Stopped.Replies().size();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(Stopped.Replies().size(), RepliesAtReturn) << "a callback after Finalize_Plugin returned";
        EXPECT_EQ(RepliesAtReturn, 2u) << "each request answered once";
        EXPECT_EQ(CountLines(Stopped.LogMessages(), "Finalize_Plugin"), 1u);
        std::printf("[ stalls   ] Finalize_Plugin with the server frozen (%s): returned after %lld ms\n",
                    Case.Title, StopTook);
        EXPECT_LT(StopTook, 10000) << "generous: about a second";
        FServer->Continue();
    }
}

// A server address where nothing answers: a listener that takes connections
// and never answers them, and one whose connection requests are dropped.
// Each attempt waits the connect time once; the requests queued meanwhile
// are echoed at once.
TEST_F(ServerFaults, AServerThatNeverAnswersCostsOneConnectTime)
{
    struct TCase {
        const char *Title;
        TUnansweringServer::TKind Kind;
        const char *Reason;
    };
    const TCase Cases[] = {
        {"accepts and never answers", TUnansweringServer::Silent, "(attach): "},
        {"drops connection requests", TUnansweringServer::Unreachable, "did not take the connection"},
    };
    for (const TCase &C : Cases) {
        SCOPED_TRACE(C.Title);
        TUnansweringServer Nobody(C.Kind);
        TTestModule Waiting;
        Waiting.WriteSettings(SettingsText({.DBFile = "inet://127.0.0.1:" + std::to_string(Nobody.Port()) + "/kelm.fdb",
                                            .DBUser = "SYSDBA",
                                            .DBPass = "x",
                                            .DBTime = 0}));
        Waiting.Init();
        constexpr uintptr_t Count = 5;
        const auto Sent = Clock::now();
        for (uintptr_t Sender = 1; Sender <= Count; ++Sender)
            Waiting.Command(Sender, Request("Node=" + std::to_string(Sender)));
        const std::vector<long long> Times = FirstReplyTimes(Waiting, 1, Count, Sent);
        ASSERT_TRUE(Waiting.WaitForQueue());
        for (uintptr_t Sender = 1; Sender <= Count; ++Sender)
            EXPECT_GE(Times[Sender - 1], 0) << "request " << Sender;
        const std::vector<TReply> Replies = Waiting.Replies();
        ASSERT_EQ(Replies.size(), Count);
        for (const TReply &Reply : Replies)
            EXPECT_EQ(Reply.Text, Request("Node=" + std::to_string(Reply.Sender)));
        const std::vector<std::string> Lines = Waiting.LogMessages();
        EXPECT_EQ(CountContaining(Lines, "DBOpen:: Cannot connect to database: " + std::string(Abandoned)), Count);
        EXPECT_EQ(CountContaining(Lines, FailingFast), 1u);
        EXPECT_EQ(CountContaining(Lines, StillFailingFast), Count - 1) << "each request not tried says why";
        EXPECT_EQ(CountContaining(Lines, C.Reason), Count);
        EXPECT_EQ(CountContaining(Lines, "DBOpen:: Connecting to "), 1u) << "one attempt for all requests";
        std::printf("[ stalls   ] server that %s: %zu requests echoed, the first after %lld ms, the last after %lld "
                    "ms\n",
                    C.Title, Replies.size(), Times.front(), *std::max_element(Times.begin(), Times.end()));
        EXPECT_LT(*std::max_element(Times.begin(), Times.end()), 30000) << "generous: about one connect time";
    }
}

// A database server named by a host name that the name service never
// answers for: the attempt is given up after the connect time, without a
// call of the client that would wait for the name itself.
TEST(DeadNameService, TheRequestIsEchoedWithinTheConnectTime)
{
    if (!InNameSandbox()) {
        RunInNameSandbox();
        return;
    }
    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = "kelm-dbserver.example.net:/srv/kelm.fdb", .DBPass = "x", .DBTime = 0}));
    Module.Init();
    const auto Sent = Clock::now();
    for (uintptr_t Sender = 1; Sender <= 3; ++Sender)
        Module.Command(Sender, Request("Node=17"));
    const std::vector<long long> Times = FirstReplyTimes(Module, 1, 3, Sent);
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "DBOpen:: Cannot connect to database: " + std::string(Abandoned)), 3u);
    EXPECT_EQ(CountContaining(Lines, "the server kelm-dbserver.example.net/3050 did not take the connection" +
                                         std::string(FailingFast)),
              1u);
    EXPECT_EQ(CountContaining(Lines, StillFailingFast), 2u);
    std::printf("[ stalls   ] dead name service: 3 requests echoed, the first after %lld ms, the last after %lld ms\n",
                Times.front(), *std::max_element(Times.begin(), Times.end()));
    for (long long Time : Times) {
        EXPECT_GE(Time, 0);
        EXPECT_LT(Time, 30000) << "generous: about one connect time";
    }
}

// A server named by its address needs no name service: with one that never
// answers, every request of a stream is still answered in full.
TEST(DeadNameService, AServerNamedByItsAddressIsAnswered)
{
    if (!InNameSandbox()) {
        RunInNameSandbox();
        return;
    }
    TTempDir Dir;
    TFbTestServer Server(Dir.Path() + "server");
    TTestModule Module;
    const std::string Path = Server.DataDir() + "numeric.fdb";
    CreateServerDatabase(Server, Path, DemoSql());
    Module.WriteSettings(SettingsText(
        {.DBFile = Server.Url(Path), .DBUser = Server.User(), .DBPass = Server.Password(), .DBTime = 0}));
    Module.Init();
    constexpr uintptr_t Count = 20;
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender)
        Module.Command(Sender, StreamText(Sender));
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), Count);
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender)
        EXPECT_EQ(KindOf(All[Sender - 1], Sender), TAnswerKind::Full) << "request " << Sender;
    EXPECT_EQ(CountContaining(Module.LogMessages(), Abandoned), 0u);
}

} // namespace
