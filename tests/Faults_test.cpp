// Faults around a loaded module: its database server killed, frozen or given
// another database file, its log folder blocked, its settings file damaged,
// and commands no host should send.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/uLog.h"
#include "support/ChildProcess.h"
#include "support/FbTestServer.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestLogs.h"
#include "support/TestModule.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelm::test::CountLines;
using kelm::test::ReadFile;
using kelm::test::TChildProcess;
using kelm::test::TFbTestServer;
using kelm::test::TReply;
using kelm::test::TTempDir;
using kelm::test::TTestModule;
using kelm::test::WriteFile;
using Clock = std::chrono::steady_clock;

namespace {

std::string Request(const std::string &Text)
{
    return "\x01" + Text;
}

std::string DemoSql()
{
    return ReadFile(std::string(KELM_SOURCE_DIR) + "/examples/kelm-demo.sql");
}

// The replies that the demo database gives to a request for node 17.
std::vector<std::string> Node17Replies(const std::string &Received)
{
    return {Received + ",CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812",
            Received + ",CALLNODE=17,KELMTYPE=1,KELMNODE=306,KELMTASKID=813",
            Received + ",CALLNODE=17,KELMTYPE=4,KELMNODE=410,KELMTASKID=900"};
}

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

std::size_t CountContaining(const std::vector<std::string> &Lines, const std::string &Part)
{
    return static_cast<std::size_t>(
        std::count_if(Lines.begin(), Lines.end(), [&](const std::string &Line) { return Contains(Line, Part); }));
}

// The replies of one command, in the order they came.
struct TAnswer {
    uintptr_t Sender;
    std::vector<std::string> Texts;
};

// The replies grouped by command. A sender that turns up again after
// another command's replies is a separate group, so a split answer shows.
std::vector<TAnswer> Answers(const std::vector<TReply> &Replies)
{
    std::vector<TAnswer> Result;
    for (const TReply &Reply : Replies) {
        if (Result.empty() || Result.back().Sender != Reply.Sender)
            Result.push_back({Reply.Sender, {}});
        Result.back().Texts.push_back(Reply.Text);
    }
    return Result;
}

enum class TAnswerKind { Full, Echo, Wrong };

// A request for node 17 with the text Received is answered with the demo
// rows or echoed once; anything else is wrong.
TAnswerKind KindOf(const TAnswer &Answer, const std::string &Received)
{
    if (Answer.Texts == Node17Replies(Received))
        return TAnswerKind::Full;
    if (Answer.Texts == std::vector<std::string>{Received})
        return TAnswerKind::Echo;
    return TAnswerKind::Wrong;
}

std::string StreamText(uintptr_t Sender)
{
    return Request("Node=17,Seq=" + std::to_string(Sender));
}

// Waits until the last reply comes from Sender (replies come in queue
// order, so every earlier command is answered then); false on time-out.
bool WaitForAnswerTo(const TTestModule &Module, uintptr_t Sender, std::chrono::milliseconds Timeout = 120s)
{
    const auto Deadline = Clock::now() + Timeout;
    while (Clock::now() < Deadline) {
        const std::vector<TReply> Replies = Module.Replies();
        if (std::any_of(Replies.begin(), Replies.end(), [&](const TReply &R) { return R.Sender == Sender; }))
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// Queues a type-2 marker behind the commands sent so far and waits until the
// worker logs it: every reply to those commands has been made then.
bool WaitForQueuedCommands(TTestModule &Module, std::chrono::milliseconds Timeout = 120s)
{
    static int Markers = 0;
    const std::string Marker = "marker " + std::to_string(++Markers);
    Module.Command(0, "\x02" + Marker);
    return Module.WaitForLogLine("MSG: " + Marker, Timeout);
}

long long MillisecondsBetween(Clock::time_point From, Clock::time_point To)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(To - From).count());
}

// A Firebird server of this test program's own, which the tests kill, freeze
// and give other database files. Started on the main thread.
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
        kelm::test::CreateServerDatabase(*FServer, Path, Sql);
        Module.WriteSettings("[DB]\nDBFile=" + FServer->Url(Path) + "\nDBUser=" + FServer->User() +
                             "\nDBPass=" + FServer->Password() + "\nDBLang=WIN1251\nDBTime=" +
                             std::to_string(DBTime) + "\n");
        return Path;
    }

    // Sends Text with Sender and waits for its whole answer.
    TAnswer Ask(uintptr_t Sender, const std::string &Text)
    {
        Module.Command(Sender, Text);
        EXPECT_TRUE(WaitForQueuedCommands(Module)) << "no answer to " << Sender;
        const std::vector<TAnswer> All = Answers(Module.Replies());
        return All.empty() ? TAnswer{0, {}} : All.back();
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    TTestModule Module;
};

std::unique_ptr<TTempDir> ServerFaults::FDir;
std::unique_ptr<TFbTestServer> ServerFaults::FServer;

TEST_F(ServerFaults, KilledMidStreamThenRestarted)
{
    UseDatabase("kill.fdb", DemoSql());
    Module.Init();

    // A host thread sends a request every two milliseconds; the server is
    // killed once twenty of them have been answered in full.
    constexpr uintptr_t MaxStream = 2000;
    std::atomic<bool> StopStream{false};
    std::atomic<uintptr_t> Sent{0};
    std::thread Stream([&] {
        for (uintptr_t Sender = 1; Sender <= MaxStream && !StopStream; ++Sender) {
            Module.Command(Sender, StreamText(Sender));
            Sent = Sender;
            std::this_thread::sleep_for(2ms);
        }
    });
    const bool AnsweredBeforeKill = Module.WaitForReplies(20 * 3);
    if (AnsweredBeforeKill)
        FServer->Kill();
    const uintptr_t SentBeforeKill = Sent;
    const auto KillDeadline = Clock::now() + 60s;
    while (AnsweredBeforeKill && Sent < SentBeforeKill + 50 && Sent < MaxStream && Clock::now() < KillDeadline)
        std::this_thread::sleep_for(1ms);
    StopStream = true;
    Stream.join();
    ASSERT_TRUE(AnsweredBeforeKill) << "no answers while the server ran";
    const uintptr_t LastSent = Sent;
    ASSERT_TRUE(WaitForQueuedCommands(Module));

    // Every request is answered once, in order: in full, or echoed.
    const std::vector<TAnswer> Stream1 = Answers(Module.Replies());
    ASSERT_EQ(Stream1.size(), LastSent);
    std::size_t Echoes = 0;
    for (uintptr_t Sender = 1; Sender <= LastSent; ++Sender) {
        const TAnswer &Answer = Stream1[Sender - 1];
        ASSERT_EQ(Answer.Sender, Sender);
        const TAnswerKind Kind = KindOf(Answer, StreamText(Sender));
        EXPECT_NE(Kind, TAnswerKind::Wrong) << "request " << Sender;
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
    FServer->Start();
    const TAnswer After = Ask(MaxStream + 1, StreamText(MaxStream + 1));
    EXPECT_EQ(KindOf(After, StreamText(MaxStream + 1)), TAnswerKind::Full);

    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "> DBOpen:: Successfully connected to database"), 2u);
    EXPECT_GE(CountContaining(Lines, "> DBOpen:: Cannot connect to database: "), 1u);
    const auto LastFailure = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Contains(Line, "> DBOpen:: Cannot connect to database: ");
    });
    const auto LastConnect = std::find_if(Lines.rbegin(), Lines.rend(), [](const std::string &Line) {
        return Contains(Line, "> DBOpen:: Successfully connected to database");
    });
    EXPECT_LT(LastConnect - Lines.rbegin(), LastFailure - Lines.rbegin())
        << "the new connection comes after the failed ones";
}

TEST_F(ServerFaults, FrozenForAFewSecondsThenContinued)
{
    UseDatabase("pause.fdb", DemoSql());
    Module.Init();
    ASSERT_EQ(KindOf(Ask(1, StreamText(1)), StreamText(1)), TAnswerKind::Full);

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
    EXPECT_TRUE(WaitForQueuedCommands(Module));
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
                Full += KindOf(Answer, StreamText(Sender)) == TAnswerKind::Full ? 1 : 0;
                Echoed += KindOf(Answer, StreamText(Sender)) == TAnswerKind::Echo ? 1 : 0;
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
    EXPECT_NE(KindOf(Ask(100, StreamText(100)), StreamText(100)), TAnswerKind::Wrong);
}

TEST_F(ServerFaults, DatabaseFileReplacedByOneWithoutTheProcedure)
{
    // A short idle time, so that the connection to the old file ends soon
    // after the replacement and the module attaches to the new one.
    constexpr int IdleTime = 200;
    const std::string Path = UseDatabase("replaced.fdb", DemoSql(), IdleTime);
    Module.Init();
    ASSERT_EQ(KindOf(Ask(1, StreamText(1)), StreamText(1)), TAnswerKind::Full);

    const std::string Other = FServer->DataDir() + Module.FileName() + "_other.fdb";
    kelm::test::CreateServerDatabase(*FServer, Other, "CREATE TABLE KELM_TASK (ID INTEGER);");
    fs::rename(Other, Path);

    // Requests, each after the connection has been idle long enough to be
    // closed, until the first echo; every later one is echoed too.
    uintptr_t Sender = 2;
    std::optional<uintptr_t> FirstEcho;
    const auto Deadline = Clock::now() + 60s;
    while (!FirstEcho && Clock::now() < Deadline) {
        const TAnswerKind Kind = KindOf(Ask(Sender, StreamText(Sender)), StreamText(Sender));
        ASSERT_NE(Kind, TAnswerKind::Wrong) << "request " << Sender;
        if (Kind == TAnswerKind::Echo)
            FirstEcho = Sender;
        ++Sender;
        std::this_thread::sleep_for(std::chrono::milliseconds(3 * IdleTime));
    }
    ASSERT_TRUE(FirstEcho) << "the module never reached the new file";
    for (int I = 0; I < 3; ++I, ++Sender)
        EXPECT_EQ(KindOf(Ask(Sender, StreamText(Sender)), StreamText(Sender)), TAnswerKind::Echo);

    const std::string Log = Module.LogBytes();
    EXPECT_TRUE(Contains(Log, "> DBGetKELMListByCallNode(Node=17):: FAIL: ")) << Log;
    EXPECT_TRUE(Contains(Log, "SP_GETKELMLISTBYNODE")) << Log;
    std::printf("[ faults   ] replaced file: first echo at request %zu of %zu\n",
                static_cast<std::size_t>(*FirstEcho), static_cast<std::size_t>(Sender - 1));
}

// The idle timer closing the connection, under the database lock, in the
// gaps between requests that the worker answers on the embedded engine:
// bursts of requests, and pauses of five idle times in which the timer's
// thread closes the connection. (A dozen reconnections, not hundreds: the
// thread sanitizer counts some of the engine's locks as held by the worker
// after each attachment, and it can follow only so many.)
TEST(IdleTimerFault, ClosingBetweenRequestsLosesNothing)
{
    TTestModule Module;
    const std::string Database = Module.Dir() + "demo.fdb";
    kelm::test::CreateEmbeddedDatabase(Database, DemoSql());
    constexpr int IdleTime = 20;
    Module.WriteSettings("[DB]\nDBFile=" + Database + "\nDBUser=SYSDBA\nDBPass=\nDBLang=WIN1251\nDBTime=" +
                         std::to_string(IdleTime) + "\n");
    Module.Init();

    constexpr uintptr_t Count = 60;
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
        Module.Command(Sender, StreamText(Sender));
        std::this_thread::sleep_for(std::chrono::milliseconds(Sender % 5 == 0 ? 5 * IdleTime : Sender % 3));
    }
    ASSERT_TRUE(WaitForQueuedCommands(Module));
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), Count);
    for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
        EXPECT_EQ(All[Sender - 1].Sender, Sender);
        EXPECT_EQ(KindOf(All[Sender - 1], StreamText(Sender)), TAnswerKind::Full) << "request " << Sender;
    }
    const std::size_t Connections =
        CountContaining(Module.LogMessages(), "> DBOpen:: Successfully connected to database");
    std::printf("[ faults   ] idle timer: %zu requests, %zu connections\n", static_cast<std::size_t>(Count),
                Connections);
    EXPECT_GE(Connections, 2u) << "the idle timer never closed the connection";
}

// "YYYY_MM_DD" of the local date at Time.
std::string DayFolderName(std::time_t Time)
{
    std::tm Local{};
    localtime_r(&Time, &Local);
    char Name[48];
    std::snprintf(Name, sizeof Name, "%04d_%02d_%02d", Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday);
    return Name;
}

// Files in the way of the day folders of a log under Root: today's and, when
// the test runs over midnight, tomorrow's. Removed by Clear.
class TDayFolderObstacle {
public:
    explicit TDayFolderObstacle(const std::string &Root) : FLogs(Root + "Logs/")
    {
        fs::create_directories(FLogs);
        const std::time_t Now = std::time(nullptr);
        for (const std::time_t Time : {Now, Now + 120})
            if (!fs::exists(FLogs + DayFolderName(Time)))
                WriteFile(FLogs + DayFolderName(Time), "not a folder");
    }
    void Clear()
    {
        for (const auto &Entry : fs::directory_iterator(FLogs))
            if (Entry.is_regular_file())
                fs::remove(Entry.path());
    }
    // The log files under the folder, whatever their day.
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> Files;
        for (const auto &Entry : fs::recursive_directory_iterator(FLogs))
            if (Entry.is_regular_file() && Entry.path().extension() == ".log")
                Files.push_back(Entry.path().string());
        return Files;
    }

private:
    std::string FLogs;
};

// The module log of this test program, aimed at a folder of the test's own.
TEST(LogFolderFault, EveryLogMessageIsTrueWhileTheDayFolderCannotBeMade)
{
    TTempDir Dir;
    TDayFolderObstacle Obstacle(Dir.Path());
    kelm::tUniLog Log(kelm::ModuleLogPattern(Dir.Path(), "faults.so"), "");
    kelm::tUniLog *const Before = kelm::ModuleLog;
    kelm::ModuleLog = &Log;

    std::atomic<int> False{0};
    std::vector<std::thread> Writers;
    for (int T = 0; T < 4; ++T)
        Writers.emplace_back([&, T] {
            for (int I = 0; I < 100; ++I)
                if (!kelm::LogMessage("blocked " + std::to_string(T) + "/" + std::to_string(I)))
                    ++False;
        });
    for (std::thread &Writer : Writers)
        Writer.join();
    EXPECT_EQ(False, 0);
    EXPECT_TRUE(Obstacle.LogFiles().empty());

    Obstacle.Clear();
    EXPECT_TRUE(kelm::LogMessage("through again"));
    kelm::ModuleLog = Before;

    const std::vector<std::string> Files = Obstacle.LogFiles();
    ASSERT_EQ(Files.size(), 1u);
    const std::string Bytes = ReadFile(Files[0]);
    EXPECT_TRUE(Contains(Bytes, "through again\r\n")) << Bytes;
    EXPECT_FALSE(Contains(Bytes, "blocked")) << Bytes;
}

// The real host in a folder of its own, so that its log folder is the
// test's: requests answered while the day folder is blocked, lines in the
// file again once the obstacle is gone.
TEST(LogFolderFault, TheHostIsAnsweredAndTheLogComesBack)
{
    TTempDir Dir;
    fs::copy_file(KELM_HOST_PATH, Dir / "kelm-host");
    fs::permissions(Dir / "kelm-host", fs::perms::owner_all);
    fs::copy_file(KELM_MODULE_PATH, Dir / "KELMSetup.so");
    WriteFile(Dir / "KELMSetup.ini", "[DB]\nDBFile=" + (Dir / "missing.fdb") + "\nDBPass=\nDBLang=\n");
    TDayFolderObstacle Obstacle(Dir.Path());

    TChildProcess Host({Dir / "kelm-host", Dir / "KELMSetup.so"}, Dir.Path());
    const auto ReadReply = [&]() -> std::string {
        for (;;) {
            const std::optional<std::string> Line = Host.ReadLine(60s);
            if (!Line)
                return "(no reply)";
            if (Line->rfind("sender=", 0) == 0)
                return *Line;
        }
    };
    ASSERT_TRUE(Host.Write("Node=before\n"));
    EXPECT_EQ(ReadReply(), "sender=1 length=12 text=\\x01Node=before");
    EXPECT_TRUE(Obstacle.LogFiles().empty());

    Obstacle.Clear();
    ASSERT_TRUE(Host.Write("Node=after\n"));
    EXPECT_EQ(ReadReply(), "sender=2 length=11 text=\\x01Node=after");
    Host.CloseInput();
    EXPECT_EQ(Host.Wait(60s), 0);

    const std::vector<std::string> Files = Obstacle.LogFiles();
    ASSERT_EQ(Files.size(), 1u);
    const std::string Bytes = ReadFile(Files[0]);
    EXPECT_TRUE(Contains(Bytes, "MSG: Node=after\r\n")) << Bytes;
    EXPECT_TRUE(Contains(Bytes, "Finalize_Plugin\r\n")) << Bytes;
    EXPECT_FALSE(Contains(Bytes, "Node=before")) << Bytes;
}

// Lines of Text split at LF, a CR before it kept.
std::vector<std::string> SplitLines(const std::string &Text)
{
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        const std::size_t End = std::min(Text.find('\n', Start), Text.size());
        Lines.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Lines;
}

std::string WithoutCR(std::string Line)
{
    if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    return Line;
}

// The values of the "DB" section's six keys as the file holds them, read
// line by line: the first [DB] header, then key=value lines up to the next
// section header. A missing key is absent from the result.
std::vector<std::pair<std::string, std::string>> DBSectionKeys(const std::string &File)
{
    static const char *const Keys[] = {"DBFile", "DBUser", "DBPass", "DBLang", "DBTime", "Protocol"};
    std::vector<std::pair<std::string, std::string>> Found;
    bool InSection = false;
    for (const std::string &Raw : SplitLines(File)) {
        const std::string Line = WithoutCR(Raw);
        if (!Line.empty() && Line[0] == '[') {
            if (InSection)
                break;
            InSection = Line == "[DB]";
            continue;
        }
        if (!InSection)
            continue;
        for (const char *Key : Keys)
            if (Line.rfind(std::string(Key) + "=", 0) == 0)
                Found.emplace_back(Key, Line.substr(std::string(Key).size() + 1));
    }
    return Found;
}

// True when every line of Old stands in New, in the same order.
::testing::AssertionResult KeepsEveryOtherLine(const std::string &Old, const std::string &New)
{
    const std::vector<std::string> NewLines = SplitLines(New);
    std::size_t At = 0;
    for (const std::string &Raw : SplitLines(Old)) {
        const std::string Line = WithoutCR(Raw);
        while (At < NewLines.size() && WithoutCR(NewLines[At]) != Line)
            ++At;
        if (At == NewLines.size())
            return ::testing::AssertionFailure() << "lost the line of " << Line.size() << " bytes beginning "
                                                 << ::testing::PrintToString(Line.substr(0, 40));
        ++At;
    }
    return ::testing::AssertionSuccess();
}

// Bytes 0 to 255 in a fixed pseudo-random order, many times over, with no
// line that a reader could take for a section header.
std::string BinaryGarbage(std::size_t Size)
{
    std::string Bytes;
    uint32_t State = 12345;
    while (Bytes.size() < Size) {
        State = State * 1103515245u + 12345u;
        char C = static_cast<char>(State >> 16);
        if (C == '[')
            C = '{';
        Bytes.push_back(C);
    }
    return Bytes;
}

TEST(SettingsFault, ADamagedFileKeepsItsContentAndGetsACompleteSection)
{
    struct Case {
        const char *Name;
        std::string Content;       // DBFILE stands for the module's missing database
        std::string DBUser;        // the value the module reads, "" for the default
        bool HasDBFile;
    };
    const std::string Mebibyte(1 << 20, 'x');
    const Case Cases[] = {
        {"binary garbage before the section", BinaryGarbage(8192) + "\n[DB]\nDBFile=DBFILE\nDBUser=admin\n", "admin",
         true},
        {"binary garbage inside the section",
         "[DB]\nDBFile=DBFILE\n" + BinaryGarbage(4096) + "\nDBUser=admin\n[Tail]\nT=1\n", "admin", true},
        {"a line of 1 MiB in another section and in the section",
         "[Other]\nBig=" + Mebibyte + "\n[DB]\nDBFile=DBFILE\n" + Mebibyte + "\nDBUser=admin\n", "admin", true},
        {"no DB section", "[Other]\nA=1\n; a comment\n\n[Third]\nB=2", "", false},
        {"nothing but garbage", BinaryGarbage(4096), "", false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        TTestModule Module;
        std::string Content = C.Content;
        const std::string DBFile = Module.Dir() + "missing.fdb";
        if (const std::size_t At = Content.find("DBFILE"); At != std::string::npos)
            Content.replace(At, 6, DBFile);
        Module.WriteSettings(Content);

        Module.Init();
        if (C.HasDBFile) {
            // Started with what it read: the request goes to that database.
            Module.Command(1, Request("Node=1"));
            ASSERT_TRUE(Module.WaitForReplies(1));
            EXPECT_EQ(CountLines(Module.LogMessages(), "MSG: Node=1"), 1u);
            EXPECT_EQ(CountContaining(Module.LogMessages(), "> DBOpen:: Connecting to " + DBFile), 1u);
        }
        Module.Finalize();

        const std::string After = Module.ReadSettings();
        EXPECT_EQ(CountLines(Module.LogMessages(), "WriteSettings:: OK"), 1u);
        EXPECT_TRUE(KeepsEveryOtherLine(Content, After));
        const auto Keys = DBSectionKeys(After);
        const std::vector<std::pair<std::string, std::string>> Expected = {
            {"DBFile", C.HasDBFile ? DBFile : "hostname:c:\\KELM.fdb"},
            {"DBUser", C.DBUser.empty() ? "SYSDBA" : C.DBUser},
            {"DBPass", ""},
            {"DBLang", "WIN1251"},
            {"DBTime", "1200000"},
            {"Protocol", "1"},
        };
        std::vector<std::pair<std::string, std::string>> Sorted = Keys;
        auto Order = [](const auto &A, const auto &B) { return A.first < B.first; };
        std::vector<std::pair<std::string, std::string>> ExpectedSorted = Expected;
        std::sort(Sorted.begin(), Sorted.end(), Order);
        std::sort(ExpectedSorted.begin(), ExpectedSorted.end(), Order);
        EXPECT_EQ(Sorted, ExpectedSorted);
        if (!C.HasDBFile && Content.find("[DB]") == std::string::npos) {
            EXPECT_EQ(After.compare(0, Content.size(), Content), 0) << "the old content is not kept as it was";
        }
    }
}

// Commands no host should send, against the demo database on the embedded
// engine: each is handled as any other command of its type.
class BadCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string Database = Module.Dir() + "demo.fdb";
        kelm::test::CreateEmbeddedDatabase(Database, DemoSql());
        Module.WriteSettings("[DB]\nDBFile=" + Database + "\nDBUser=SYSDBA\nDBPass=\nDBLang=WIN1251\nDBTime=0\n");
        Module.Init();
    }

    // Waits until every command sent so far has been handled: a marker
    // request queued behind them has been answered.
    void Drain()
    {
        const uintptr_t Marker = 900000 + static_cast<uintptr_t>(++FMarkers);
        Module.Command(Marker, Request("Node=99,marker"));
        ASSERT_TRUE(WaitForAnswerTo(Module, Marker));
    }

    // The answers other than the markers'.
    std::vector<TAnswer> CommandAnswers()
    {
        std::vector<TAnswer> Result;
        for (const TAnswer &Answer : Answers(Module.Replies()))
            if (Answer.Sender < 900000)
                Result.push_back(Answer);
        return Result;
    }

    TTestModule Module;
    int FMarkers = 0;
};

TEST_F(BadCommands, SizeZeroDoesNothing)
{
    const char Byte = 1;
    EXPECT_EQ(Module.Command(1, nullptr, 0), 0);
    EXPECT_EQ(Module.Command(2, &Byte, 0), 0);
    Drain();
    EXPECT_TRUE(CommandAnswers().empty());
    EXPECT_EQ(CountContaining(Module.LogMessages(), "MSG:"), 1u) << "only the marker's line";
}

TEST_F(BadCommands, EveryTypeByteAloneAndWithAPayload)
{
    for (int Type = 0; Type < 256; ++Type) {
        const char Byte = static_cast<char>(Type);
        Module.Command(static_cast<uintptr_t>(Type + 1), &Byte, 1);
        Module.Command(static_cast<uintptr_t>(Type + 1001), std::string(1, Byte) + "Node=17");
    }
    Drain();

    const std::vector<TAnswer> Got = CommandAnswers();
    ASSERT_EQ(Got.size(), 2u) << "only type 1 is answered";
    EXPECT_EQ(Got[0].Sender, 2u);
    EXPECT_EQ(Got[0].Texts, std::vector<std::string>{"\x01"});
    EXPECT_EQ(Got[1].Sender, 1002u);
    EXPECT_EQ(Got[1].Texts, Node17Replies(Request("Node=17")));

    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountLines(Lines, "MSG: "), 256u);
    EXPECT_EQ(CountLines(Lines, "MSG: Node=17"), 256u);
    for (int Type = 0; Type < 256; ++Type) {
        const std::size_t Expected = Type == 1 || Type == 2 ? 0 : 1;
        EXPECT_EQ(CountLines(Lines, "unknown msg: " + std::to_string(Type) + " = "), Expected) << Type;
        EXPECT_EQ(CountLines(Lines, "unknown msg: " + std::to_string(Type) + " = Node=17"), Expected) << Type;
    }
}

TEST_F(BadCommands, PayloadsOfOneMebibyte)
{
    const std::string Filler(1 << 20, 'z');
    const std::string Big = Request("Node=17," + Filler);
    Module.Command(1, Big);
    Module.Command(2, "\x07" + Filler);
    Module.Command(3, "\x02" + Filler);
    Module.Command(4, Request(Filler)); // one item of 1 MiB, no Node
    Drain();

    const std::vector<TAnswer> Got = CommandAnswers();
    ASSERT_EQ(Got.size(), 2u);
    EXPECT_EQ(Got[0].Sender, 1u);
    EXPECT_TRUE(Got[0].Texts == Node17Replies(Big)) << "the 1 MiB request is not repeated whole";
    EXPECT_EQ(Got[1].Sender, 4u);
    EXPECT_TRUE(Got[1].Texts == std::vector<std::string>{Request(Filler)});
    for (const TReply &Reply : Module.Replies())
        EXPECT_EQ(Reply.Length, static_cast<int32_t>(Reply.Text.size()));

    // Each long line is cut to 8191 bytes and still ends with its line end.
    const std::string Log = Module.LogBytes();
    for (const std::string Start : {"MSG: Node=17,zzz", "unknown msg: 7 = zzz", "MSG: zzz"}) {
        std::size_t At = Log.find(Start);
        ASSERT_NE(At, std::string::npos) << Start;
        At = Log.rfind("\r\n", At);
        At = At == std::string::npos ? 0 : At + 2;
        EXPECT_EQ(Log.find("\r\n", At) + 2 - At, 8191u) << Start;
    }
}

TEST_F(BadCommands, ZeroBytesAndBytesAbove127)
{
    std::string High;
    for (int Byte = 128; Byte < 256; ++Byte)
        High.push_back(static_cast<char>(Byte));
    struct Case {
        std::string Payload;
        bool Rows; // answered with node 17's rows, else echoed
    };
    const Case Cases[] = {
        {std::string("Node=17\0", 8) + High + std::string("\0end", 4), true},
        {"Node=17," + High, true},
        {High + ",Node=17", true},
        {"Node=" + High, false},
        {"N\xf6" "de=17", false},
        {std::string("\0Node=17", 8), false},
        {std::string("\0", 1), false},
        {High + High, false},
    };
    uintptr_t Sender = 0;
    for (const Case &C : Cases)
        Module.Command(++Sender, Request(C.Payload));
    Drain();

    const std::vector<TAnswer> Got = CommandAnswers();
    ASSERT_EQ(Got.size(), std::size(Cases));
    const std::vector<std::string> Lines = Module.LogMessages();
    for (std::size_t I = 0; I < std::size(Cases); ++I) {
        const Case &C = Cases[I];
        const std::string Received = Request(C.Payload);
        EXPECT_EQ(Got[I].Sender, I + 1);
        EXPECT_EQ(Got[I].Texts, C.Rows ? Node17Replies(Received) : std::vector<std::string>{Received}) << I;
        EXPECT_EQ(CountLines(Lines, "MSG: " + C.Payload), 1u) << I;
    }
}

} // namespace
