// A loaded module whose query runs past its deadline on a server that is
// alive: a procedure that keeps the engine busy, on the embedded engine and
// on a server, and a row that another client holds locked. The request is
// cancelled at its deadline, gets its FAIL line and its echo, and the
// connection is kept for the next request.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;
using Clock = std::chrono::steady_clock;

namespace {

bool Exists(const std::string &Path)
{
    struct stat Status {};
    return ::stat(Path.c_str(), &Status) == 0;
}

// Waits until Path exists; false when it does not within a minute.
bool WaitForFile(const std::string &Path)
{
    const auto Deadline = Clock::now() + 60s;
    while (!Exists(Path)) {
        if (Clock::now() >= Deadline)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// isql-fb in a transaction of its own that holds the row of KELM_LOCK
// (tests/sql/kelm_locked.sql) from its start until Release.
class TRowLockHolder {
public:
    TRowLockHolder(const TFbTestServer &Server, const std::string &Database, const std::string &Folder)
        : FFolder(Folder)
    {
        // isql ends a SHELL command at its first semicolon: the wait is a
        // script of its own.
        WriteFile(FFolder + "wait.sh", "touch '" + FFolder + "locked'\n"
                                       "while [ ! -e '" + FFolder + "release' ]; do sleep 0.02; done\n");
        WriteFile(FFolder + "hold.sql", "CONNECT '" + Server.Url(Database) + "' USER '" + Server.User() +
                                            "' PASSWORD '" + Server.Password() +
                                            "';\n"
                                            "UPDATE KELM_LOCK SET N = N + 1 WHERE ID = 1;\n"
                                            "SHELL sh '" + FFolder + "wait.sh';\n"
                                            "ROLLBACK;\n");
        FIsql = std::make_unique<TChildProcess>(
            std::vector<std::string>{"/usr/bin/isql-fb", "-q", "-i", FFolder + "hold.sql"},
            TChildProcess::TOptions{TChildProcess::TOutput::File, {}, FFolder + "hold.log", false});
    }
    ~TRowLockHolder() { Release(); }

    bool WaitUntilHeld() const { return WaitForFile(FFolder + "locked"); }
    void Release()
    {
        if (!FIsql)
            return;
        WriteFile(FFolder + "release", "");
        FIsql->Wait(60s);
        FIsql.reset();
    }

private:
    std::string FFolder;
    std::unique_ptr<TChildProcess> FIsql;
};

struct TCase {
    const char *Title;
    bool Server;     // on the test server, else on the embedded engine
    bool LockWait;   // node 1 waits on a row lock, else node 5800 runs for 5.8 s
};

const TCase Cases[] = {
    {"a busy procedure on the embedded engine", false, false},
    {"a busy procedure on a server", true, false},
    {"a row held locked by another client", true, true},
};

TEST(SlowRequests, ARequestPastItsDeadlineIsCancelledAndTheConnectionKept)
{
    TTempDir Dir;
    std::unique_ptr<TFbTestServer> Server;
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        const std::string Sql = TestSql(Case.LockWait ? "kelm_locked.sql" : "kelm_busy.sql");
        const std::string Name = std::string(Case.LockWait ? "locked" : "busy") + (Case.Server ? "-server" : "") + ".fdb";
        TTestModule Module;
        std::string DBFile;
        if (Case.Server) {
            if (!Server)
                Server = std::make_unique<TFbTestServer>(Dir.Path() + "server");
            DBFile = Server->DataDir() + Name;
            CreateServerDatabase(*Server, DBFile, Sql);
            Module.WriteSettings(SettingsText(
                {.DBFile = Server->Url(DBFile), .DBUser = Server->User(), .DBPass = Server->Password(), .DBTime = 0}));
        } else {
            DBFile = Dir / Name;
            CreateEmbeddedDatabase(DBFile, Sql);
            Module.WriteSettings(SettingsText({.DBFile = DBFile, .DBLang = "", .DBTime = 0}));
        }
        Module.Init();
        Module.Command(1, Request("Node=2")); // connects
        ASSERT_TRUE(Module.WaitForReplies(1));

        std::unique_ptr<TRowLockHolder> Holder;
        if (Case.LockWait) {
            const std::string Folder = Dir.Path() + "holder/";
            std::filesystem::create_directories(Folder);
            Holder = std::make_unique<TRowLockHolder>(*Server, DBFile, Folder);
            ASSERT_TRUE(Holder->WaitUntilHeld());
        }
        const std::string Slow = Case.LockWait ? "Node=1" : "Node=5800";
        const auto Sent = Clock::now();
        Module.Command(2, Request(Slow));
        ASSERT_TRUE(Module.WaitForReplies(2));
        const long long EchoedAfter =
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Sent).count());
        if (Holder)
            Holder->Release();
        EXPECT_EQ(Module.Replies()[1].Text, Request(Slow)) << "the echo";

        // The next request uses the same connection, at once.
        Module.Command(3, Request("Node=3"));
        ASSERT_TRUE(Module.WaitForQueue());
        const std::vector<TReply> Replies = Module.Replies();
        ASSERT_EQ(Replies.size(), 3u);
        EXPECT_EQ(Replies[2].Text, Request("Node=3") + ",CALLNODE=3,KELMTYPE=1,KELMNODE=2,KELMTASKID=3");
        const std::vector<std::string> Lines = Module.LogMessages();
        EXPECT_EQ(CountContaining(Lines, "DBGetKELMListByCallNode(" + Slow + "):: FAIL: The database server did not "
                                                                             "answer within "),
                  1u);
        EXPECT_EQ(CountContaining(Lines, "; the request was cancelled: "), 1u);
        EXPECT_EQ(CountContaining(Lines, "DBOpen:: Connecting to "), 1u) << "the connection was kept";
        EXPECT_EQ(CountContaining(Lines, "no connection is tried"), 0u) << "no failing fast";
        std::printf("[ stalls   ] %s: the request echoed after %lld ms, the next answered on the same connection\n",
                    Case.Title, EchoedAfter);
    }
}

} // namespace
