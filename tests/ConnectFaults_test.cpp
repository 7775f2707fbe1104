// A loaded module whose connection attempts meet a server or a network that
// stops in the middle of the attach, names whose addresses are partly dead,
// and an idle close that the server does not answer.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <ibase.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/Shell.h"
#include "support/Loopback.h"
#include "support/NameSandbox.h"
#include "support/TcpRelay.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"
#include "support/Wait.h"

using namespace std::chrono_literals;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

long long MillisecondsSince(Clock::time_point From)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - From).count());
}

// Waits until Module's log has a message that contains Part; false when
// none comes within a minute.
bool WaitForLogPart(const TTestModule &Module, const std::string &Part)
{
    const auto Deadline = Clock::now() + 60s;
    while (CountContaining(Module.LogMessages(), Part) == 0) {
        if (Clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Lines, one a line, for a failure's message.
std::string JoinedLines(const std::vector<std::string> &Lines)
{
    std::string Joined;
    for (const std::string &Line : Lines)
        Joined += Line + "\n";
    return Joined;
}

// The ids of this process's threads.
std::set<long> Threads()
{
    std::set<long> Found;
    DIR *Tasks = ::opendir("/proc/self/task");
    if (Tasks == nullptr)
        return Found;
    while (const dirent *Entry = ::readdir(Tasks))
        if (Entry->d_name[0] != '.')
            Found.insert(std::atol(Entry->d_name));
    ::closedir(Tasks);
    return Found;
}

// The system call that Thread is blocked in, -1 for none.
long BlockedIn(long Thread)
{
    std::ifstream Syscall("/proc/self/task/" + std::to_string(Thread) + "/syscall");
    long Number = -1;
    return Syscall >> Number ? Number : -1;
}

// The threads started since Before (the module's connection attempt, and
// whatever threads the client library starts for itself) that are blocked
// in a system call other than a wait on a lock or a condition: those that
// wait on the network or a server.
std::vector<long> NewThreadsWaitingOnIO(const std::set<long> &Before)
{
    std::vector<long> Found;
    for (const long Thread : Threads()) {
        const long Call = BlockedIn(Thread);
        if (Before.count(Thread) == 0 && Call >= 0 && Call != SYS_futex)
            Found.push_back(Thread);
    }
    return Found;
}

// Waits until no thread started since Before waits on I/O; false when one
// still does after Wait.
bool WaitForNoNewIOWaits(const std::set<long> &Before, std::chrono::milliseconds Wait)
{
    return WaitUntil([&] { return NewThreadsWaitingOnIO(Before).empty(); }, Wait);
}

// A client attachment of the host's own, through the client library that the
// module loads too, with a transaction that it keeps open.
class THostAttachment {
public:
    THostAttachment(const std::string &Url, const std::string &User, const std::string &Password)
    {
        FLibrary = ::dlopen("libfbclient.so.2", RTLD_NOW);
        if (FLibrary == nullptr)
            throw std::runtime_error("cannot load the client library");
        Attach = Function<decltype(&::isc_attach_database)>("isc_attach_database");
        Detach = Function<decltype(&::isc_detach_database)>("isc_detach_database");
        Info = Function<decltype(&::isc_database_info)>("isc_database_info");
        StartMultiple = Function<decltype(&::isc_start_multiple)>("isc_start_multiple");
        Rollback = Function<decltype(&::isc_rollback_transaction)>("isc_rollback_transaction");
        Execute = Function<decltype(&::isc_dsql_execute_immediate)>("isc_dsql_execute_immediate");
        std::string DPB = {isc_dpb_version1, isc_dpb_user_name, static_cast<char>(User.size())};
        DPB += User;
        DPB += {isc_dpb_password, static_cast<char>(Password.size())};
        DPB += Password;
        ISC_STATUS_ARRAY Status{};
        if (Attach(Status, static_cast<short>(Url.size()), Url.c_str(), &FDatabase, static_cast<short>(DPB.size()),
                   DPB.data()) != 0)
            throw std::runtime_error("the host's attachment failed");
    }
    ~THostAttachment()
    {
        ISC_STATUS_ARRAY Status{};
        if (FTransaction != 0)
            Rollback(Status, &FTransaction);
        if (FDatabase != 0)
            Detach(Status, &FDatabase);
        ::dlclose(FLibrary);
    }
    THostAttachment(const THostAttachment &) = delete;
    THostAttachment &operator=(const THostAttachment &) = delete;

    // Runs Sql in the transaction, which stays open. False when it fails.
    bool Run(const std::string &Sql)
    {
        ISC_STATUS_ARRAY Status{};
        if (FTransaction == 0) {
            static const char TPB[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_concurrency, isc_tpb_wait};
            // One entry of the transaction's vector, as the client reads it.
            struct {
                isc_db_handle *Database;
                int Length;
                const char *Parameters;
            } Entry{&FDatabase, sizeof TPB, TPB};
            if (StartMultiple(Status, &FTransaction, 1, &Entry) != 0)
                return false;
        }
        return Execute(Status, &FDatabase, &FTransaction, 0, Sql.c_str(), 3, nullptr) == 0;
    }
    // True when the server still answers a request on the attachment.
    bool Answers()
    {
        ISC_STATUS_ARRAY Status{};
        const char Item = isc_info_db_sql_dialect;
        char Answer[32] = {};
        return Info(Status, &FDatabase, 1, &Item, sizeof Answer, Answer) == 0;
    }
    // Ends the transaction; false when the server cannot be told.
    bool RollBack()
    {
        ISC_STATUS_ARRAY Status{};
        return Rollback(Status, &FTransaction) == 0;
    }

private:
    template <typename F>
    F Function(const char *Name)
    {
        void *Address = ::dlsym(FLibrary, Name);
        if (Address == nullptr)
            throw std::runtime_error(std::string("the client library lacks ") + Name);
        return reinterpret_cast<F>(Address);
    }

    void *FLibrary = nullptr;
    isc_db_handle FDatabase = 0;
    isc_tr_handle FTransaction = 0;
    decltype(&::isc_attach_database) Attach = nullptr;
    decltype(&::isc_detach_database) Detach = nullptr;
    decltype(&::isc_database_info) Info = nullptr;
    decltype(&::isc_start_multiple) StartMultiple = nullptr;
    decltype(&::isc_rollback_transaction) Rollback = nullptr;
    decltype(&::isc_dsql_execute_immediate) Execute = nullptr;
};

// A plain TCP connection of the host's own to 127.0.0.1:Port.
class THostSocket {
public:
    explicit THostSocket(uint16_t Port) : FSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const sockaddr_in Address = LoopbackAddress(Port);
        if (::connect(FSocket, reinterpret_cast<const sockaddr *>(&Address), sizeof Address) != 0)
            throw std::runtime_error("the host's connection failed");
    }
    ~THostSocket() { ::close(FSocket); }
    THostSocket(const THostSocket &) = delete;
    THostSocket &operator=(const THostSocket &) = delete;

    // True when the connection is open both ways as far as this end can
    // tell: nothing to read (no end of file), and a write is taken.
    bool Open() const
    {
        pollfd Poll{FSocket, POLLIN | POLLRDHUP, 0};
        return ::poll(&Poll, 1, 0) == 0 && ::send(FSocket, "", 0, MSG_NOSIGNAL) == 0;
    }

private:
    int FSocket;
};

// The demo database on a server of the test program's own, which the tests
// freeze; reached directly or through a relay of the test's.
class ConnectFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        FDir = std::make_unique<TTempDir>();
        FServer = std::make_unique<TFbTestServer>(FDir->Path() + "server");
        FDatabase = FServer->DataDir() + "demo.fdb";
        CreateServerDatabase(*FServer, FDatabase, DemoSql());
    }
    static void TearDownTestSuite()
    {
        FServer.reset();
        FDir.reset();
    }
    void TearDown() override { FServer->Continue(); }

    // Settings naming the demo database at Host:Port (the server's own port
    // when Port is 0), in the form "inet://host:port/path".
    static std::string SettingsFor(const std::string &Host, uint16_t Port, int DBTime = 0)
    {
        const int UsedPort = Port != 0 ? Port : FServer->Port();
        return SettingsText({.DBFile = "inet://" + Host + ":" + std::to_string(UsedPort) + "/" + FDatabase,
                             .DBUser = FServer->User(),
                             .DBPass = FServer->Password(),
                             .DBTime = DBTime});
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    static std::string FDatabase;
};

std::unique_ptr<TTempDir> ConnectFaults::FDir;
std::unique_ptr<TFbTestServer> ConnectFaults::FServer;
std::string ConnectFaults::FDatabase;

// The server answers the connection once, then nothing more comes: the
// network stops passing packets, or the server is frozen right after its
// first answer. The request in hand is echoed within the connect time, a
// stop during such an attempt returns within its grace, and the attempts
// given up end without waiting for the server. Once the server answers
// again, a new instance is answered in full.
TEST_F(ConnectFaults, AnAttachThatStopsAnsweringIsGivenUp)
{
    struct TCase {
        const char *Title;
        TTcpRelay::TMode Mode;
        bool FreezeServer;
    };
    const TCase Cases[] = {
        {"the network stops after the first answer", TTcpRelay::StallAfterFirstAnswer, false},
        {"the server is frozen after its first answer", TTcpRelay::Pass, true},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        std::function<void()> Freeze;
        auto Frozen = std::make_shared<std::atomic<bool>>(false);
        if (Case.FreezeServer)
            Freeze = [Frozen] {
                if (!Frozen->exchange(true))
                    FServer->Pause();
            };
        TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), Case.Mode, Freeze);

        // The request in hand.
        long long EchoedAfter = -1;
        {
            TTestModule Module;
            Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
            Module.Init();
            const auto Sent = Clock::now();
            Module.Command(1, Request("Node=17"));
            ASSERT_TRUE(Module.WaitForReplies(1));
            EchoedAfter = MillisecondsSince(Sent);
            EXPECT_EQ(Module.Replies()[0].Text, Request("Node=17")) << "the echo";
            ASSERT_TRUE(Module.WaitForQueue());
            const std::vector<std::string> Lines = Module.LogMessages();
            EXPECT_EQ(CountContaining(Lines, "(attach): the server 127.0.0.1/" + std::to_string(Relay.Port()) +
                                                 " (127.0.0.1) took the connection but did not complete the "
                                                 "attachment; no connection is tried for the next 10000 ms"),
                      1u);
        }

        // A stop while an attempt waits.
        long long StopTook = -1;
        {
            TTestModule Module;
            Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
            Module.Init();
            Module.Command(2, Request("Node=17"));
            ASSERT_TRUE(WaitForLogPart(Module, "DBOpen:: Connecting to "));
            const auto Stop = Clock::now();
            Module.Finalize();
            StopTook = MillisecondsSince(Stop);
            const std::vector<TReply> Replies = Module.Replies();
            ASSERT_EQ(Replies.size(), 1u) << "the request in hand is answered once";
            EXPECT_EQ(Replies[0].Text, Request("Node=17"));
        }
        std::printf("[ stalls   ] attach stalled (%s): echoed after %lld ms, Finalize_Plugin returned after %lld "
                    "ms\n",
                    Case.Title, EchoedAfter, StopTook);
        EXPECT_LT(EchoedAfter, 30000) << "generous: about one connect time";
        EXPECT_LT(StopTook, 10000) << "generous: about a second";

        // The given-up attempts do not wait for the server: the client's
        // connections are shut down, and their threads end.
        EXPECT_TRUE(Relay.WaitForNoConnections()) << "a given-up attempt still waits";
        FServer->Continue();
        Relay.Heal();
        TTestModule Module;
        Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port()));
        Module.Init();
        Module.Command(3, Request("Node=17"));
        ASSERT_TRUE(Module.WaitForQueue());
        const std::vector<TAnswer> All = Answers(Module.Replies());
        ASSERT_EQ(All.size(), 1u);
        EXPECT_EQ(KindOf(All[0], Request("Node=17"), 17), TAnswerKind::Full);
    }
}

// A host that exits while a connection attempt of the module's waits in the
// client library for a server that stopped answering in the middle of the
// attach: the process ends at once, with the host's status. The host is
// this test program run again (KELM_TEST_STALLED_EXIT naming the relay's
// database), through a relay of this process's that stalls.
TEST_F(ConnectFaults, AHostExitingDuringAStalledAttachEnds)
{
    if (const char *Settings = std::getenv("KELM_TEST_STALLED_EXIT")) {
        TTestModule Module;
        Module.WriteSettings(Settings);
        Module.Init();
        Module.Command(1, Request("Node=17"));
        ASSERT_TRUE(Module.WaitForReplies(1)); // the echo, at the connect time
        Module.Finalize();
        std::exit(0); // the given-up attempt still waits in the client library
    }
    TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), TTcpRelay::StallAfterFirstAnswer);
    const auto Start = Clock::now();
    const TShellRun Run = RunShell("KELM_TEST_STALLED_EXIT=" + ShellQuote(SettingsFor("127.0.0.1", Relay.Port())) +
                                   " " + ShellQuote(ProgramDir() + ProgramName()) +
                                   " --gtest_filter=ConnectFaults.AHostExitingDuringAStalledAttachEnds");
    const long long Took = MillisecondsSince(Start);
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    std::printf("[ stalls   ] host exiting with an attempt stalled in the attach: the child ran %lld ms in all\n",
                Took);
    Relay.Heal();
}

// An attach that waits inside a healthy server (its ON CONNECT trigger waits
// on a row that the host holds) while the host has attachments and a plain
// connection of its own to the same server address and port: one opened
// before the module's attempt began, the others while it waits. At its
// deadline the attempt is given up, its own socket is shut down and its
// thread ends; every connection of the host's goes on as it was.
TEST_F(ConnectFaults, AGivenUpAttachLeavesTheHostsConnectionsAlone)
{
    const std::string Waiting = FServer->DataDir() + "connect-wait.fdb";
    CreateServerDatabase(*FServer, Waiting, DemoSql() + TestSql("kelm_connect_wait.sql"));
    const std::string Url = "inet://127.0.0.1:" + std::to_string(FServer->Port()) + "/";
    THostAttachment Holder(Url + Waiting, FServer->User(), FServer->Password());
    ASSERT_TRUE(Holder.Run("UPDATE KELM_LOCK SET N = N + 1 WHERE ID = 1")) << "the host holds the row";

    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = Url + Waiting,
                                       .DBUser = FServer->User(),
                                       .DBPass = FServer->Password(),
                                       .DBTime = 0}));
    Module.Init();
    const std::set<long> Before = Threads();
    Module.Command(1, Request("Node=17"));
    // The attempt waits in the server's trigger: the host opens more of its own.
    ASSERT_TRUE(WaitUntil([&] { return !NewThreadsWaitingOnIO(Before).empty(); }, 60s)) << "no attempt waits";
    std::this_thread::sleep_for(500ms); // well inside the attach, as the host's own calls come
    THostAttachment Other(Url + FDatabase, FServer->User(), FServer->Password());
    const THostSocket Plain(static_cast<uint16_t>(FServer->Port()));

    ASSERT_TRUE(Module.WaitForReplies(1));
    EXPECT_EQ(Module.Replies()[0].Text, Request("Node=17")) << "the echo";
    EXPECT_TRUE(WaitForNoNewIOWaits(Before, 20s)) << "the given-up attempt still waits in the trigger";
    EXPECT_TRUE(Holder.Answers()) << "the host's attachment opened before the attempt";
    EXPECT_TRUE(Other.Answers()) << "the host's attachment opened during the attempt";
    EXPECT_TRUE(Plain.Open()) << "the host's plain connection";
    EXPECT_TRUE(Holder.RollBack());
    ASSERT_TRUE(Module.WaitForQueue());
    EXPECT_EQ(CountContaining(Module.LogMessages(), "took the connection but did not complete the attachment"), 1u);
}

} // namespace

// LeakSanitizer's hook: the hosts that this program runs as children exit
// with the module's threads still running (its worker, the client library's,
// a connection attempt being given up), which a leak check at the exit can
// meet half-stopped; their leaks are not what they test.
extern "C" int __lsan_is_turned_off()
{
    return std::getenv("KELM_TEST_EXIT_CONNECTING") != nullptr || std::getenv("KELM_TEST_STALLED_EXIT") != nullptr;
}

namespace {

// The module that the exiting host of the test below leaves loaded: reachable
// from here to the end, so that the leak checker does not take it for lost.
TTestModule *volatile ExitingHostsModule = nullptr;

// A host that returns from main or exits while a connection attempt of the
// module's still connects, to a server whose queue is full after the probe:
// the process ends at once with its status, instead of when the system
// gives the connection request up minutes later. The host is this test
// program run again (KELM_TEST_EXIT_CONNECTING naming the case and the
// port). In this process, a given-up attempt ends soon after its deadline.
TEST_F(ConnectFaults, AnAttemptStillConnectingHoldsNeitherTheExitNorAPlace)
{
    const std::string Database = FDatabase;
    auto SettingsAt = [&](uint16_t Port) {
        return SettingsText({.DBFile = "inet://127.0.0.1:" + std::to_string(Port) + "/" + Database,
                             .DBUser = FServer->User(),
                             .DBPass = FServer->Password(),
                             .DBTime = 0});
    };
    if (const char *Child = std::getenv("KELM_TEST_EXIT_CONNECTING")) {
        const std::string Case(Child, 1);
        const auto Port = static_cast<uint16_t>(std::atoi(Child + 2));
        ExitingHostsModule = new TTestModule; // left to the exit, as a host leaves it
        TTestModule *const Module = ExitingHostsModule;
        Module->WriteSettings(SettingsAt(Port));
        Module->Init();
        Module->Command(1, Request("Node=17"));
        if (Case == "f") { // the echo and the stop first
            if (!Module->WaitForReplies(1))
                std::exit(3);
            Module->Finalize();
        } else if (!WaitForLogPart(*Module, "DBOpen:: Connecting to ")) { // during the attempt
            std::exit(3);
        }
        std::printf("exit at %lld\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                  Clock::now().time_since_epoch())
                                                                  .count()));
        std::fflush(stdout);
        std::exit(0);
    }

    {
        const TUnansweringServer Listener(TUnansweringServer::OneSlot);
        TTestModule Module;
        Module.WriteSettings(SettingsAt(Listener.Port()));
        Module.Init();
        const std::set<long> Before = Threads();
        Module.Command(1, Request("Node=17"));
        ASSERT_TRUE(Module.WaitForReplies(1));
        EXPECT_EQ(Module.Replies()[0].Text, Request("Node=17")) << "the echo";
        const auto Echoed = Clock::now();
        EXPECT_TRUE(WaitForNoNewIOWaits(Before, 20s)) << "the given-up attempt still connects";
        std::printf("[ stalls   ] attempt connecting to a full queue: ended %lld ms after the echo\n",
                    MillisecondsSince(Echoed));
        ASSERT_TRUE(Module.WaitForQueue());
        EXPECT_EQ(CountContaining(Module.LogMessages(), "took the connection but did not complete the attachment"),
                  1u);
    }
    struct TCase {
        const char *Title;
        const char *Code;
    };
    const TCase Cases[] = {
        {"exit after the echo and the stop", "f"},
        {"exit while the attempt connects, the instance running", "x"},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const TUnansweringServer Listener(TUnansweringServer::OneSlot);
        const TShellRun Run = RunShell("KELM_TEST_EXIT_CONNECTING=" + std::string(Case.Code) + ":" +
                                       std::to_string(Listener.Port()) + " " +
                                       ShellQuote(ProgramDir() + ProgramName()) +
                                       " --gtest_filter=ConnectFaults.AnAttemptStillConnectingHoldsNeitherTheExitNorAPlace");
        const long long Ended = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
        EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
        const std::size_t At = Run.Output.find("exit at ");
        ASSERT_NE(At, std::string::npos) << Run.Output;
        const long long Exited = Ended - std::atoll(Run.Output.c_str() + At + 8);
        std::printf("[ stalls   ] host exiting, attempt connecting to a full queue (%s): ended %lld ms after exit\n",
                    Case.Title, Exited);
        EXPECT_LT(Exited, 30000) << "generous: the system's own retries take minutes";
    }
}

// A time-out of the idle close belongs to the close: the server is frozen
// while the idle timer closes the connection, whose detach is abandoned;
// once the server answers again, the next request connects anew and is
// answered in full, without failing fast.
TEST_F(ConnectFaults, AnIdleCloseThatTimesOutIsNotTheNextRequestsFailure)
{
    TTcpRelay Relay(static_cast<uint16_t>(FServer->Port()), TTcpRelay::Pass);
    TTestModule Module;
    Module.WriteSettings(SettingsFor("127.0.0.1", Relay.Port(), 1000));
    Module.Init();
    Module.Command(1, Request("Node=17"));
    ASSERT_TRUE(Module.WaitForQueue());
    FServer->Pause();
    // The idle close's detach is abandoned: its connection is aborted (the
    // first connection to close was the probe's).
    ASSERT_TRUE(Relay.WaitForClientCloses(2)) << "the idle connection was not closed";
    FServer->Continue();
    Module.Command(2, Request("Node=17"));
    ASSERT_TRUE(Module.WaitForQueue());
    const std::vector<TAnswer> All = Answers(Module.Replies());
    ASSERT_EQ(All.size(), 2u);
    EXPECT_EQ(KindOf(All[1], Request("Node=17"), 17), TAnswerKind::Full);
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountContaining(Lines, "DBOpen:: Connecting to "), 2u);
    EXPECT_EQ(CountContaining(Lines, "no connection is tried"), 0u);
}

// A name with two addresses, of which one drops every connection request:
// in the hosts file with the dead address first, and from a DNS server that
// hands them out in turn. The module looks the name up once, tries both
// side by side and connects the client to the one that answered: every
// request is answered in full.
TEST(NamesWithADeadAddress, EveryRequestIsAnswered)
{
    struct TCase {
        const char *Title;
        TNameService Service;
    };
    const TCase Cases[] = {
        {"hosts file, dead address first", {"127.0.0.1 kelm-db.test\n127.0.0.2 kelm-db.test\n", "", {}}},
        {"round robin", {"", "kelm-db.example.com", {"127.0.0.1", "127.0.0.2"}}},
    };
    // Each case in a sandbox of its own: the test runs again per case.
    const char *Selected = std::getenv("KELM_TEST_NAME_CASE");
    for (std::size_t Index = 0; Index < std::size(Cases); ++Index) {
        const TCase &Case = Cases[Index];
        if (Selected == nullptr) {
            SCOPED_TRACE(Case.Title);
            ::setenv("KELM_TEST_NAME_CASE", std::to_string(Index).c_str(), 1);
            RunInNameSandbox();
            ::unsetenv("KELM_TEST_NAME_CASE");
            continue;
        }
        if (std::to_string(Index) != Selected)
            continue;
        ASSERT_TRUE(InNameSandbox(Case.Service));
        const std::string Name = Case.Service.Name.empty() ? "kelm-db.test" : Case.Service.Name;
        TTempDir Dir;
        TFbTestServer Server(Dir.Path() + "server");
        const std::string Database = Server.DataDir() + "demo.fdb";
        CreateServerDatabase(Server, Database, DemoSql());
        // The port of both addresses: the dead listener on 127.0.0.1, the
        // server (through a relay) on 127.0.0.2.
        const TUnansweringServer Dead(TUnansweringServer::Unreachable, "127.0.0.1");
        const uint16_t Port = Dead.Port();
        TTcpRelay Live(static_cast<uint16_t>(Server.Port()), TTcpRelay::Pass, {}, "127.0.0.2", Port);

        TTestModule Module;
        Module.WriteSettings(SettingsText({.DBFile = Name + "/" + std::to_string(Port) + ":" + Database,
                                           .DBUser = Server.User(),
                                           .DBPass = Server.Password(),
                                           .DBTime = 200}));
        Module.Init();
        constexpr uintptr_t Count = 6;
        const auto Sent = Clock::now();
        long long FirstAfter = -1;
        for (uintptr_t Sender = 1; Sender <= Count; ++Sender) {
            Module.Command(Sender, Request("Node=17"));
            ASSERT_TRUE(Module.WaitForQueue());
            if (Sender == 1)
                FirstAfter = MillisecondsSince(Sent);
            // The idle timer closes the connection before the next request,
            // which connects anew (each attempt's probe is a connection too).
            ASSERT_TRUE(Live.WaitForClientCloses(2 * static_cast<int>(Sender)))
                << "request " << Sender << "; the module's log:\n" << JoinedLines(Module.LogMessages());
        }
        const std::vector<TAnswer> All = Answers(Module.Replies());
        ASSERT_EQ(All.size(), Count);
        for (const TAnswer &Answer : All)
            EXPECT_EQ(KindOf(Answer, Request("Node=17"), 17), TAnswerKind::Full) << "request " << Answer.Sender;
        const std::vector<std::string> Lines = Module.LogMessages();
        EXPECT_EQ(CountContaining(Lines, "Cannot connect"), 0u);
        std::printf("[ stalls   ] %s: %zu requests answered in full, %zu connections, the first answer after %lld "
                    "ms\n",
                    Case.Title, All.size(), CountContaining(Lines, "Successfully connected"), FirstAfter);
        EXPECT_EQ(CountContaining(Lines, "Successfully connected"), Count);
    }
}

} // namespace
