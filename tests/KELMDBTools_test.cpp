// The connection half of the database unit through its own functions, against
// the private loopback server (and the embedded engine for dialects).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/ib/IBDatabase.h"
#include "db/ib/IBTransaction.h"
#include "db/ib/IBQuery.h"
#include "db/KELMDBTools.h"
#include "db/ib/IB.h"
#include "db/ib/IBIntf.h"
#include "settings/KELMSettings.h"
#include "support/FbTestServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestLogs.h"
#include "support/Wait.h"

namespace {

using kelm::test::IsElapsedLine;

using kelm::test::TFbTestServer;
using kelm::test::TTempDir;
using Clock = std::chrono::steady_clock;

constexpr const char *EqualsUser = "KELM_EQUALS";
// Equals signs and spaces inside the value show whether it reaches the server whole: cut at the
// first sign it would be just "a", and the login would fail.
constexpr const char *EqualsPassword = "a=b = c";

// Holds the settings, the log and the session, but creates no session: a derived fixture or the
// test itself does that once Settings is filled in.
class DBToolsBase : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Called for its side effect: the first call stores the library's name, which has to
        // happen before a test replaces it.
        DefaultLibrary();
        Settings.DBLang = "";
        Settings.DBTime = 0;
    }
    void TearDown() override
    {
        // The session ends before the name is put back. Restoring the name here also covers a test
        // that changed it and then stopped at a failed assertion, so the next test finds the usual
        // library.
        Session.reset();
        kelm::SetIBClientLibraryName(DefaultLibrary());
    }

    // DBOpen is called with the database lock held, as Connected() does for reading the state. The
    // result is 0 when connected and -1 on failure.
    int32_t Open()
    {
        Session->DBLock();
        const int32_t Result = Session->DBOpen();
        Session->DBUnlock();
        return Result;
    }

    bool Connected()
    {
        Session->DBLock();
        const bool Result = Session->Connection().Connected();
        Session->DBUnlock();
        return Result;
    }

    // Makes the idle timer's ticks as the worker does between commands,
    // until the timer has closed the connection; false on time-out.
    bool WaitUntilClosed(std::chrono::milliseconds Timeout)
    {
        // Each round makes one tick and then looks at the connection, with 10 ms between rounds.
        // RunIdleTimer is called outside the lock that Connected() takes, and nothing closes the
        // connection unless these ticks are made.
        return kelm::test::WaitUntil(
            [&] {
                Session->RunIdleTimer();
                return !Connected();
            },
            Timeout, std::chrono::milliseconds(10));
    }
    // Makes the idle timer's ticks for a while.
    void RunIdleTimerFor(std::chrono::milliseconds Time)
    {
        // The end is fixed once, before the first tick, so slow ticks do not lengthen the loop by
        // more than the last round. With 10 ms, as one test uses it, this comes to about one tick.
        for (const auto Until = Clock::now() + Time; Clock::now() < Until;) {
            Session->RunIdleTimer();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // The one integer that Sql selects, read through the unit's own objects.
    int32_t SelectInteger(const std::string &Sql)
    {
        // Needs an open connection, and Sql has to return a row. The value is copied out before
        // the query is closed, and the commit leaves no transaction behind for the next call.
        Session->Transaction().StartTransaction();
        Session->Query().SetSQL(Sql);
        Session->Query().Open();
        const int32_t Value = Session->Query().Fields(0).AsInteger();
        Session->Query().Close();
        Session->Transaction().Commit();
        return Value;
    }

    void UseServer(const TFbTestServer &Server, const std::string &Path)
    {
        // Url makes the client go through the server; a bare path would open the file with the
        // embedded engine instead.
        Settings.DBFile = Server.Url(Path);
        Settings.DBUser = Server.User();
        Settings.DBPass = Server.Password();
    }

    static std::vector<std::string> Messages()
    {
        return kelm::test::TProgramLog::Messages();
    }
    static std::string LogBytes()
    {
        return kelm::test::TProgramLog::Bytes();
    }

    // The client library's name as the build set it, read before any test
    // changes it.
    static std::string DefaultLibrary()
    {
        // A static local is set once, on the first call, so later calls give the same name even
        // while another library is set.
        static const std::string Name = kelm::IBClientLibraryName();
        return Name;
    }

    kelm::test::TProgramLog ProgramLog; // outlives the session, which logs
    kelm::TKELMSettings Settings;
    std::optional<kelm::TKELMDBSession> Session;
};

// Against the shared server of this test program.
class DBTools : public DBToolsBase {
protected:
    static void SetUpTestSuite()
    {
        // A filled name means the database exists already. It lives in the shared server's folder,
        // so there is no matching teardown and a repeated suite reuses it.
        if (!FDatabase.empty())
            return;
        TFbTestServer &Server = TFbTestServer::Shared();
        FDatabase = Server.DataDir() + "tools.fdb";
        // The script's database also gets a second login. The password stands between apostrophes
        // in SQL, so a new value containing one would have to double it.
        kelm::test::CreateServerDatabase(Server, FDatabase,
                                         kelm::test::TestSql("kelm_rows.sql") + "\nCREATE OR ALTER USER " +
                                             EqualsUser + " PASSWORD '" + EqualsPassword + "';\n");
    }
    void SetUp() override
    {
        // The base clears the character set and idle time first, then the server's values are
        // filled in. Creating the session does not connect yet; that waits for Open().
        DBToolsBase::SetUp();
        UseServer(TFbTestServer::Shared(), FDatabase);
        Session.emplace(Settings);
    }

    static std::string FDatabase;
};

std::string DBTools::FDatabase;

TEST_F(DBTools, ConnectsOnceThenTestsTheOpenConnectionSilently)
{
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(Open(), 0);
    EXPECT_EQ(Open(), 0);
    // Ended here rather than in TearDown, so that the closing lines are in the log when it is
    // read.
    Session.reset();

    const std::vector<std::string> Lines = Messages();
    // Creation, two lines for the one connection, the close and the destruction: the second and
    // third Open() left no trace.
    ASSERT_EQ(Lines.size(), 5u);
    EXPECT_EQ(Lines[0], "CreateDBControls:: OK");
    EXPECT_TRUE(IsElapsedLine(Lines[1], "DBOpen:: Connecting to " + Settings.DBFile));
    EXPECT_TRUE(IsElapsedLine(Lines[2], "DBOpen:: Successfully connected to database"));
    EXPECT_TRUE(IsElapsedLine(Lines[3], "DBClose:: Successfully disconnected from database"));
    EXPECT_EQ(Lines[4], "DestroyDBControls:: OK");
}

TEST_F(DBTools, FailedAttemptsLogTheReason)
{
    struct TCase {
        const char *Title;
        std::string File;
        std::string User;
        std::string Password;
        std::string Charset;
        int32_t IdleTime;
        bool ConnectingLine;
        std::string Message; // the failure's message, or its beginning
        bool Whole;
    };
    TFbTestServer &Server = TFbTestServer::Shared();
    // Kept aside because the loop overwrites Settings.DBFile.
    const std::string Url = Settings.DBFile;
    // One byte more than the 255 that the expected message gives as the limit.
    const std::string LongSecret(256, 'q');
    // A port that nothing listens on.
    const std::string Unreachable = "inet://127.0.0.1:1/" + FDatabase;
    // ConnectingLine is false for the negative idle time alone: that value is refused before the
    // attempt is announced. Whole is false where the message continues with text that the table
    // does not spell out.
    const TCase Cases[] = {
        {"wrong password", Url, Server.User(), "wrong", "", 0, true,
         "Your user name and password are not defined. Ask your database administrator to set up a Firebird login",
         true},
        {"unknown database", Server.Url(Server.DataDir() + "nothing.fdb"), Server.User(), Server.Password(), "", 0,
         true, "I/O error during \"open\" operation for file \"" + Server.DataDir() + "nothing.fdb\"\\r\\n", false},
        {"unreachable port", Unreachable, Server.User(), Server.Password(), "", 0, true,
         "Unable to complete network request to host \"127.0.0.1\"", false},
        {"unknown character set", Url, Server.User(), Server.Password(), "NO_SUCH_SET", 0, true,
         "bad parameters on attach or create database\\r\\nCHARACTER SET NO_SUCH_SET is not defined", true},
        {"empty database name", "", Server.User(), Server.Password(), "", 0, true, "Database name is missing", true},
        {"user name over 255 bytes", Url, std::string(256, 'u'), Server.Password(), "", 0, true,
         "The value of database parameter \"User_Name\" is longer than 255 bytes", true},
        {"password over 255 bytes", Url, Server.User(), LongSecret, "", 0, true,
         "The value of database parameter \"Password\" is longer than 255 bytes", true},
        {"negative idle time", Url, Server.User(), Server.Password(), "", -5, false,
         "Timeout values cannot be negative", true},
    };
    // One session serves all the cases. Changed settings take effect at the next attempt, and a
    // failed attempt leaves the session able to try again.
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Title);
        Settings.DBFile = Case.File;
        Settings.DBUser = Case.User;
        Settings.DBPass = Case.Password;
        Settings.DBLang = Case.Charset;
        Settings.DBTime = Case.IdleTime;
        // The log grows from case to case, so only the lines after this count belong to the
        // attempt; the first case starts at 1, the line for creating the session.
        const std::size_t Before = Messages().size();

        EXPECT_EQ(Open(), -1);
        EXPECT_FALSE(Session->Connection().Connected());

        const std::vector<std::string> All = Messages();
        std::vector<std::string> Lines(All.begin() + static_cast<std::ptrdiff_t>(Before), All.end());
        ASSERT_FALSE(Lines.empty());
        if (Case.ConnectingLine) {
            EXPECT_TRUE(IsElapsedLine(Lines.front(), "DBOpen:: Connecting to " + Case.File));
            // Taken off so that both kinds of case are left with just the failure's line.
            Lines.erase(Lines.begin());
        }
        // One line, however many lines the message has: their breaks are
        // shown escaped.
        ASSERT_EQ(Lines.size(), 1u);
        const std::string &Failure = Lines.front();
        const std::string Prefix = "DBOpen:: Cannot connect to database: ";
        EXPECT_TRUE(IsElapsedLine(Failure, Prefix + Case.Message, !Case.Whole));
        EXPECT_NE(Failure.back(), '.') << "the final full stop is removed";
    }
    EXPECT_EQ(LogBytes().find(LongSecret), std::string::npos) << "a password is never logged";
}

TEST_F(DBTools, SendsThePasswordWholeAndTheCharacterSet)
{
    Settings.DBUser = EqualsUser;
    Settings.DBPass = EqualsPassword;
    Settings.DBLang = "WIN1251";
    ASSERT_EQ(Open(), 0);
    // The successful login already proves the password; this query shows which user the server
    // saw, giving 1 for a match and 0 otherwise.
    EXPECT_EQ(SelectInteger("SELECT IIF(CURRENT_USER = '" + std::string(EqualsUser) + "', 1, 0) FROM RDB$DATABASE"), 1);
    // Asks the server for the character set of this very connection, so the setting is checked at
    // the far end and not in the client.
    EXPECT_EQ(SelectInteger("SELECT A.MON$CHARACTER_SET_ID FROM MON$ATTACHMENTS A "
                            "WHERE A.MON$ATTACHMENT_ID = CURRENT_CONNECTION"),
              52) // WIN1251
        << "lc_ctype reached the server";
    EXPECT_EQ(LogBytes().find(EqualsPassword), std::string::npos);
}

TEST_F(DBTools, IdleTimerClosesAnUnusedConnectionSilently)
{
    // Set after the session was created but before the first attempt, which is when the idle time
    // is applied.
    Settings.DBTime = 100;
    ASSERT_EQ(Open(), 0);
    const std::size_t Connected1 = Messages().size();
    // The close is due within a fraction of a second; ten seconds only bounds the wait on a slow
    // machine.
    ASSERT_TRUE(WaitUntilClosed(std::chrono::seconds(10)));
    EXPECT_EQ(Messages().size(), Connected1) << "closing when idle logs nothing";

    // The next use connects again; while it keeps being used it stays open.
    ASSERT_EQ(Open(), 0);
    // Six idle times in a row. Each Open() counts as a use, so the ticks between them should not
    // find the connection unused.
    const auto Until = Clock::now() + std::chrono::milliseconds(600);
    while (Clock::now() < Until) {
        EXPECT_EQ(Open(), 0);
        RunIdleTimerFor(std::chrono::milliseconds(10));
    }
    const std::vector<std::string> Lines = Messages();
    ASSERT_EQ(Lines.size(), Connected1 + 2) << "one reconnection, then the open connection was kept";
    EXPECT_TRUE(IsElapsedLine(Lines[Connected1], "DBOpen:: Connecting to " + Settings.DBFile));
    EXPECT_TRUE(IsElapsedLine(Lines[Connected1 + 1], "DBOpen:: Successfully connected to database"));

    // An attempt with DBTime 0 removes the timer: the new connection stays.
    ASSERT_TRUE(WaitUntilClosed(std::chrono::seconds(10)));
    Settings.DBTime = 0;
    ASSERT_EQ(Open(), 0);
    // Five times the former 100 ms, enough for a timer left in place to have closed the
    // connection.
    RunIdleTimerFor(std::chrono::milliseconds(500));
    EXPECT_TRUE(Connected());
    EXPECT_EQ(Session->Connection().IdleTimer(), 0);
}

TEST_F(DBTools, StopWithoutAQueryLogsOnlyTheObjectLines)
{
    Session.reset();
    // With no connection made there is nothing to close, so no DBClose line stands between the
    // two.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"CreateDBControls:: OK", "DestroyDBControls:: OK"}));
}

TEST_F(DBTools, MissingClientLibraryFailsDBInit)
{
    // SetUp made a session with the working library. It goes, and its lines with it, so that the
    // check for an empty log further down sees only the failed attempts.
    Session.reset();
    kelm::test::TProgramLog::RemoveFiles();
    TTempDir Dir;
    struct TCase {
        std::string Library;
        std::vector<std::string> MessageParts;
    };
    // Two ways to fail: a file that does not exist, and a real library that loads but has no
    // isc_attach_database. The message has to name the library in both.
    const TCase Cases[] = {
        {Dir / "libfbclient-missing.so.2", {Dir / "libfbclient-missing.so.2", "No such file"}},
        // A library without the client's functions.
        {"libm.so.6", {"libm.so.6", "isc_attach_database", "undefined symbol"}},
    };
    for (const TCase &Case : Cases) {
        kelm::SetIBClientLibraryName(Case.Library);
        try {
            Session.emplace(Settings);
            ADD_FAILURE() << Case.Library << " was accepted";
            // Reached only if the library was wrongly accepted; dropping the session keeps the
            // next case independent.
            Session.reset();
        } catch (const kelm::EIBClientError &E) {
            for (const std::string &Part : Case.MessageParts)
                EXPECT_NE(std::string(E.what()).find(Part), std::string::npos) << E.what();
        }
        // When the constructor throws inside emplace, the optional is left empty, so there is no
        // half-made session to clean up.
        EXPECT_FALSE(Session.has_value());
    }
    EXPECT_TRUE(Messages().empty()) << "a failed DBInit logs nothing";

    kelm::SetIBClientLibraryName(DefaultLibrary());
    // A failed load must not be remembered: with the usual name back, a new session in the same
    // process works.
    Session.emplace(Settings);
    EXPECT_EQ(Open(), 0);
}

// The connection takes the database's dialect when it is lower than 3.
TEST_F(DBToolsBase, LowersTheDialectToTheDatabases)
{
    TTempDir Dir;
    // Dialect 1 has to be lowered to, while 3 is the highest and stays. The result is compared
    // with what the connection reports and with what the database says of itself.
    for (int Dialect : {1, 3}) {
        const std::string Path = Dir / ("dialect" + std::to_string(Dialect) + ".fdb");
        kelm::test::CreateEmbeddedDatabase(Path, "", Dialect);
        Settings.DBFile = Path;
        Settings.DBUser = "SYSDBA";
        Settings.DBPass = "";
        Session.emplace(Settings);
        ASSERT_EQ(Open(), 0);
        EXPECT_EQ(Session->Connection().SQLDialect(), Dialect);
        EXPECT_EQ(SelectInteger("SELECT MON$SQL_DIALECT FROM MON$DATABASE"), Dialect);
        // Dir is local to the test and goes before TearDown runs, so the session has to let go of
        // the database file here.
        Session.reset();
    }
}

// Against a server of its own, which the tests kill.
class DBToolsOwnServer : public DBToolsBase {
protected:
    static void SetUpTestSuite()
    {
        FDir = std::make_unique<TTempDir>();
        FServer = std::make_unique<TFbTestServer>(FDir->Path() + "server");
        FDatabase = FServer->DataDir() + "own.fdb";
        kelm::test::CreateServerDatabase(*FServer, FDatabase, "");
    }
    static void TearDownTestSuite()
    {
        // The server's files lie inside the folder, so the server goes first.
        FServer.reset();
        FDir.reset();
    }
    void SetUp() override
    {
        DBToolsBase::SetUp();
        // A test may leave the server killed, so each one starts it again before connecting.
        FServer->Start();
        UseServer(*FServer, FDatabase);
        Session.emplace(Settings);
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    static std::string FDatabase;
};

std::unique_ptr<TTempDir> DBToolsOwnServer::FDir;
std::unique_ptr<TFbTestServer> DBToolsOwnServer::FServer;
std::string DBToolsOwnServer::FDatabase;

TEST_F(DBToolsOwnServer, ConnectsAnewAfterTheServerRestarted)
{
    ASSERT_EQ(Open(), 0);
    FServer->Kill();
    // Settings.DBFile is not refreshed, so connecting again relies on the server coming back at
    // the same address.
    FServer->Start();
    EXPECT_EQ(Open(), 0);
    EXPECT_TRUE(Connected());

    const std::vector<std::string> Lines = Messages();
    // Three lines from the first connection and two from the second. Open() found the old
    // connection dead, dropped it and connected anew within one call.
    ASSERT_EQ(Lines.size(), 5u) << "the failed test of the old connection logs nothing";
    EXPECT_TRUE(IsElapsedLine(Lines[3], "DBOpen:: Connecting to " + Settings.DBFile));
    EXPECT_TRUE(IsElapsedLine(Lines[4], "DBOpen:: Successfully connected to database"));
}

TEST_F(DBToolsOwnServer, ClosingADeadConnectionLogsNothing)
{
    ASSERT_EQ(Open(), 0);
    FServer->Kill();
    Session.reset();

    const std::vector<std::string> Lines = Messages();
    // An orderly end has a DBClose line before the last one, as in
    // ConnectsOnceThenTestsTheOpenConnectionSilently; with the server gone it is left out and the
    // session is still destroyed.
    ASSERT_EQ(Lines.size(), 4u);
    EXPECT_TRUE(IsElapsedLine(Lines[2], "DBOpen:: Successfully connected to database"));
    EXPECT_EQ(Lines[3], "DestroyDBControls:: OK");
}

} // namespace
