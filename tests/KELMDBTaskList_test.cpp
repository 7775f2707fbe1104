// DBGetKELMListByCallNode against small embedded databases, one per variant
// of the procedure in tests/sql, and once through the loopback server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "db/ib/IBDatabase.h"
#include "db/ib/IBTransaction.h"
#include "db/ib/IBQuery.h"
#include "db/KELMDBTools.h"
#include "settings/KELMSettings.h"
#include "support/FbTestServer.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestLogs.h"

namespace kelm {

// Found by argument-dependent lookup, for comparing and printing entries.
bool operator==(const TTaskEntry &A, const TTaskEntry &B)
{
    // Entries are equal only when all four fields match, so the whole-vector comparisons below
    // catch a single wrong column as well as a missing or misplaced row.
    return A.CallNode == B.CallNode && A.KelmType == B.KelmType && A.KelmNode == B.KelmNode &&
           A.KelmTaskId == B.KelmTaskId;
}

// GoogleTest calls this when a comparison fails, so Earlier would be printed as {1,2,3,4} rather
// than as raw bytes.
void PrintTo(const TTaskEntry &E, std::ostream *Out)
{
    *Out << "{" << E.CallNode << "," << E.KelmType << "," << E.KelmNode << "," << E.KelmTaskId << "}";
}

} // namespace kelm

namespace {

using kelm::test::IsElapsedLine;

using kelm::TTaskEntry;
using kelm::TTaskList;
using kelm::test::TTempDir;

// Put into a list before the call, to show that the call appends and leaves what was there alone,
// on success and on failure.
const TTaskEntry Earlier{1, 2, 3, 4};

class DBTaskList : public ::testing::Test {
protected:
    static void SetUpTestSuite() { FDir = std::make_unique<TTempDir>(); }
    static void TearDownTestSuite()
    {
        // The map holds paths inside the folder, so both go together; a repeated run of the suite
        // then starts with neither.
        FDatabases.clear();
        FDir.reset();
    }

    void SetUp() override
    {
        Settings.DBUser = "SYSDBA";
        Settings.DBPass = "";
        Settings.DBLang = "";
        // Zero means no idle timer, so the tests can expect the connection to be still open after
        // a call.
        Settings.DBTime = 0;
    }
    void TearDown() override
    {
        Session.reset();
    }

    // An embedded database made from tests/sql/Script, once per suite.
    static std::string Database(const std::string &Script)
    {
        // Keyed by the script's name: the first request for "kelm_rows.sql" builds the database,
        // and later cases and tests get the stored path at once. The tests share the file, so they
        // should only read from it.
        auto Found = FDatabases.find(Script);
        if (Found != FDatabases.end())
            return Found->second;
        const std::string Path = *FDir / (Script + ".fdb");
        kelm::test::CreateEmbeddedDatabase(Path, kelm::test::TestSql(Script));
        return FDatabases[Script] = Path;
    }

    static std::vector<std::string> Messages()
    {
        return kelm::test::TProgramLog::Messages();
    }

    static std::unique_ptr<TTempDir> FDir;
    static std::map<std::string, std::string> FDatabases;

    kelm::test::TProgramLog ProgramLog; // outlives the session, which logs
    kelm::TKELMSettings Settings;
    // Empty until a test calls emplace, which lets it fill in Settings first, and lets the loops
    // below end one session and begin another.
    std::optional<kelm::TKELMDBSession> Session;
};

std::unique_ptr<TTempDir> DBTaskList::FDir;
std::map<std::string, std::string> DBTaskList::FDatabases;

// One call and what it should give. Result is the number of rows appended, or -1 on failure;
// Outcome is checked apart from it because a failing call can still log the count of rows it read.
struct TCase {
    const char *Script;
    int32_t Node;
    int32_t Result;
    std::vector<TTaskEntry> Entries;
    std::string Outcome; // the end of the query's line
};

TEST_F(DBTaskList, AppendsTheUsableRowsInOrder)
{
    // The first two rows run one script with two nodes, and the asked node comes back in each
    // entry. In the "kelm_other_types.sql" row the call asks for 17 and still gets an entry with
    // CallNode -7, so CallNode is taken from the result row and not from the argument.
    const TCase Cases[] = {
        {"kelm_rows.sql",
         17,
         4,
         {{17, 4464, 101, 1001}, {17, -1, 102, 1002}, {17, -2, 103, 1003}, {17, 7, INT32_MIN, INT32_MAX}},
         "Count=4"},
        {"kelm_rows.sql",
         -1,
         4,
         {{-1, 4464, 101, 1001}, {-1, -1, 102, 1002}, {-1, -2, 103, 1003}, {-1, 7, INT32_MIN, INT32_MAX}},
         "Count=4"},
        {"kelm_null_first.sql", 5, 2, {{5, 1, 11, 111}, {5, 3, 33, 333}}, "Count=2"},
        {"kelm_null_value.sql", 6, 2, {{6, 5, 0, 55}, {6, 0, 66, 0}}, "Count=2"},
        {"kelm_no_rows.sql", 7, 0, {}, "Count=0"},
        {"kelm_lower_case.sql", 8, 2, {{8, 4, 40, 400}, {8, 5, 50, 500}}, "Count=2"},
        {"kelm_no_kelmtype.sql", 9, 0, {}, "Count=0"},
        {"kelm_other_types.sql", 17, 2, {{17, 1, 12, 3000}, {-7, -32768, -5, INT32_MIN}}, "Count=2"},
        // The loop ends at the failing fetch; the rows read so far stay, the
        // transaction is committed and the count logged, yet the call fails.
        {"kelm_fail_fourth.sql", 3, -1, {{3, 1, 10, 100}, {3, 2, 20, 200}, {3, 3, 30, 300}}, "Count=3"},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Script) + " Node=" + std::to_string(Case.Node));
        Settings.DBFile = Database(Case.Script);
        Session.emplace(Settings);

        TTaskList List{Earlier};
        EXPECT_EQ(Session->DBGetKELMListByCallNode(Case.Node, List), Case.Result);

        // Earlier stays in front: for the first case the list ends with five entries while the
        // call returns 4, since the result counts only what was added.
        std::vector<TTaskEntry> Expected{Earlier};
        Expected.insert(Expected.end(), Case.Entries.begin(), Case.Entries.end());
        EXPECT_EQ(std::vector<TTaskEntry>(List.begin(), List.end()), Expected);
        // These hold for the failing case too: whichever way the call ends, the transaction is
        // finished and the query closed, and only the connection is kept.
        EXPECT_FALSE(Session->Transaction().InTransaction());
        EXPECT_FALSE(Session->Query().Active());
        EXPECT_TRUE(Session->Connection().Connected()) << "the connection stays open";

        const std::vector<std::string> Lines = Messages();
        // An assertion that stops the test, because the lines are indexed next: one for creating
        // the session, two for connecting and one for the query.
        ASSERT_EQ(Lines.size(), 4u);
        EXPECT_EQ(Lines[0], "CreateDBControls:: OK");
        EXPECT_TRUE(IsElapsedLine(Lines[1], "DBOpen:: Connecting to " + Settings.DBFile));
        EXPECT_TRUE(IsElapsedLine(Lines[2], "DBOpen:: Successfully connected to database"));
        EXPECT_TRUE(IsElapsedLine(Lines[3], "DBGetKELMListByCallNode(Node=" + std::to_string(Case.Node) +
                                                "):: " + Case.Outcome));

        // The end of a session writes to the log as well, so it comes before the files are
        // removed. In the other order those lines would be counted among the next case's four.
        Session.reset();
        kelm::test::TProgramLog::RemoveFiles();
    }
}

TEST_F(DBTaskList, KeepsTheConnectionForTheNextCall)
{
    Settings.DBFile = Database("kelm_rows.sql");
    Session.emplace(Settings);
    TTaskList List;
    EXPECT_EQ(Session->DBGetKELMListByCallNode(1, List), 4);
    // The list is passed on uncleared: entries 0 to 3 belong to node 1 and 4 to 7 to node 2, so
    // List[4] is the first row of the second call.
    EXPECT_EQ(Session->DBGetKELMListByCallNode(2, List), 4);
    ASSERT_EQ(List.size(), 8u);
    EXPECT_EQ(List[4].CallNode, 2);

    const std::vector<std::string> Lines = Messages();
    // Three lines for the session and its connection, then one for each call; a second connection
    // would have added two more.
    ASSERT_EQ(Lines.size(), 5u) << "one connection for both calls";
    EXPECT_TRUE(IsElapsedLine(Lines[4], "DBGetKELMListByCallNode(Node=2):: Count=4"));
}

TEST_F(DBTaskList, WithoutTheProcedureFailsAndRollsBack)
{
    Settings.DBFile = Database("kelm_no_procedure.sql");
    Session.emplace(Settings);
    TTaskList List{Earlier};
    // The query fails before any row is fetched, so the list keeps its single entry. Unlike a
    // failure in the middle of fetching, the log line then carries the error and no count.
    EXPECT_EQ(Session->DBGetKELMListByCallNode(12, List), -1);
    EXPECT_EQ(List.size(), 1u);
    EXPECT_FALSE(Session->Transaction().InTransaction());
    EXPECT_TRUE(Session->Connection().Connected());

    // The server's message has several lines, shown on one line of the log.
    const std::string Log = kelm::test::TProgramLog::Bytes();
    const std::vector<std::string> Lines = Messages();
    ASSERT_EQ(Lines.size(), 4u);
    EXPECT_TRUE(IsElapsedLine(Lines[3], "DBGetKELMListByCallNode(Node=12):: FAIL: Dynamic SQL Error", true));
    // The doubled backslashes look for the visible characters \r\n in the file, not for a real
    // line break.
    EXPECT_NE(Log.find("\\r\\nSP_GETKELMLISTBYNODE"), std::string::npos) << "shown escaped: " << Log;

    // The next call on the same connection works normally again.
    Settings.DBFile = Database("kelm_rows.sql");
    // The connection is still open, so the changed DBFile is not taken up. The procedure is still
    // missing there, and the call returns -1 where "kelm_rows.sql" would have given 4.
    EXPECT_EQ(Session->DBGetKELMListByCallNode(12, List), -1) << "still the first database";
}

TEST_F(DBTaskList, WithoutAConnectionLogsOnlyTheConnectionLines)
{
    Settings.DBFile = *FDir / "missing.fdb";
    Session.emplace(Settings);
    TTaskList List{Earlier};
    EXPECT_EQ(Session->DBGetKELMListByCallNode(17, List), -1);
    EXPECT_EQ(List.size(), 1u);

    const std::vector<std::string> Lines = Messages();
    ASSERT_GE(Lines.size(), 3u);
    EXPECT_TRUE(IsElapsedLine(Lines[1], "DBOpen:: Connecting to " + Settings.DBFile));
    // With true as the last argument the line may go on after this text, here with the rest of the
    // engine's message.
    EXPECT_TRUE(IsElapsedLine(Lines[2], "DBOpen:: Cannot connect to database: I/O error", true));
    for (const std::string &Line : Lines)
        EXPECT_EQ(Line.find("DBGetKELMListByCallNode"), std::string::npos) << Line;
}

// Over the network the client reads rows ahead, and hands on the failure of
// the fourth row only when the three before it have been fetched.
TEST_F(DBTaskList, ReadsThroughTheLoopbackServer)
{
    kelm::test::TFbTestServer &Server = kelm::test::TFbTestServer::Shared();
    const TCase Cases[] = {
        {"kelm_rows.sql", -1, 4, {{-1, 4464, 101, 1001}, {-1, -1, 102, 1002}, {-1, -2, 103, 1003},
                                  {-1, 7, INT32_MIN, INT32_MAX}}, "Count=4"},
        {"kelm_fail_fourth.sql", 3, -1, {{3, 1, 10, 100}, {3, 2, 20, 200}, {3, 3, 30, 300}}, "Count=3"},
    };
    for (const TCase &Case : Cases) {
        SCOPED_TRACE(Case.Script);
        const std::string Path = Server.DataDir() + "tasklist_" + Case.Script + ".fdb";
        // The data folder belongs to the shared server, so a repeated run can find the database
        // already there and uses it as it is.
        if (!std::filesystem::exists(Path))
            kelm::test::CreateServerDatabase(Server, Path, kelm::test::TestSql(Case.Script));
        Settings.DBFile = Server.Url(Path);
        Settings.DBUser = Server.User();
        Settings.DBPass = Server.Password();
        Session.emplace(Settings);

        TTaskList List;
        EXPECT_EQ(Session->DBGetKELMListByCallNode(Case.Node, List), Case.Result);
        // The list started empty, so it is compared with the expected rows directly. In the second
        // case the three rows read before the failure are kept although the call returns -1.
        EXPECT_EQ(std::vector<TTaskEntry>(List.begin(), List.end()), Case.Entries);
        EXPECT_FALSE(Session->Transaction().InTransaction());
        const std::vector<std::string> Lines = Messages();
        ASSERT_EQ(Lines.size(), 4u);
        EXPECT_TRUE(IsElapsedLine(Lines[3], "DBGetKELMListByCallNode(Node=" + std::to_string(Case.Node) +
                                                "):: " + Case.Outcome));
        Session.reset();
        kelm::test::TProgramLog::RemoveFiles();
    }
}

} // namespace
