// Setup requests end to end: a loaded module copy answering from real
// databases on the embedded engine and on a loopback server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/FbTestServer.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using kelm::test::Request;
using kelm::test::SettingsText;
using kelm::test::TReply;
using kelm::test::TTestModule;

namespace {

// The procedure SP_GETKELMLISTBYNODE with the given result columns and body,
// for the cases that no script of tests/sql holds.
std::string Procedure(const std::string &Returns, const std::string &Body)
{
    // The body holds semicolons of its own, so the script's terminator becomes ^ while the
    // procedure is created; with the usual one, the statement would end at the first assignment.
    // It is set back before COMMIT, which ends with a semicolon again. Body goes between BEGIN and
    // END as it stands and must end its own statements.
    return "SET TERM ^ ;\n"
           "CREATE PROCEDURE SP_GETKELMLISTBYNODE (NODE INTEGER) RETURNS (" + Returns + ") AS\n"
           "BEGIN\n" + Body + "\nEND^\n"
           "SET TERM ; ^\n"
           "COMMIT;\n";
}

// Declared as full INTEGER columns, KELMTYPE too, so that a procedure can return a type wider than
// the 16 bits a reply keeps.
const std::string StandardColumns = "CALLNODE INTEGER, KELMTYPE INTEGER, KELMNODE INTEGER, KELMTASKID INTEGER";

// The arguments are SQL expressions, not numbers: "NODE" returns the procedure's own input, "305"
// a constant. SUSPEND hands out one row and the body goes on after it, so joining two calls gives
// a procedure with two rows in that order.
std::string Row(const std::string &CallNode, const std::string &Type, const std::string &Node, const std::string &Task)
{
    return "CALLNODE = " + CallNode + "; KELMTYPE = " + Type + "; KELMNODE = " + Node + "; KELMTASKID = " + Task +
           "; SUSPEND;\n";
}

// The part of a reply that follows the received text, so callers put Request(...) in front. The
// numbers are those expected in the reply, after any narrowing: a KELMTYPE of 65535 in the
// database is written here as -1.
std::string Values(int CallNode, int Type, int Node, int Task)
{
    return kelm::test::ReplyValues({CallNode, Type, Node, Task});
}

bool HasLineEndingWith(const std::vector<std::string> &Lines, const std::string &End)
{
    // Only the end is compared, because the start of a log line varies; it also keeps "Count=4"
    // from matching "Count=40". The size test must come first, as the subtraction would wrap
    // around for a line shorter than End. The leading '<' limits the match to lines that begin an
    // entry.
    return std::any_of(Lines.begin(), Lines.end(), [&](const std::string &Line) {
        return Line.size() >= End.size() && Line.compare(Line.size() - End.size(), End.size(), End) == 0 &&
               Line[0] == '<';
    });
}

// googletest builds a new fixture for each test, so every test starts with its own module and no
// replies. The settings have to be written before Module.Init, and requests come after it.
class SetupRequest : public ::testing::Test {
protected:
    // A database on the embedded engine holding Sql, and the module's
    // settings pointing at it.
    void UseDatabase(const std::string &Sql)
    {
        const std::string Path = Module.Dir() + "tasks.fdb";
        kelm::test::CreateEmbeddedDatabase(Path, Sql);
        Module.WriteSettings(SettingsText({.DBFile = Path, .DBUser = "SYSDBA", .DBPass = "", .DBLang = "WIN1251"}));
    }

    // Sends one request and waits until every reply to it has been made.
    std::vector<TReply> Ask(const std::string &Text, uintptr_t Sender = 7)
    {
        Module.Command(Sender, Request(Text));
        // EXPECT and not ASSERT, since ASSERT needs a function returning void. After a failed wait
        // the test goes on with the replies made so far.
        EXPECT_TRUE(Module.WaitForQueue());
        // These are all replies since the module started, not just those to this request. A test
        // that asks twice finds the first answers at the front of the second result.
        return Module.Replies();
    }

    std::vector<std::string> Texts(const std::vector<TReply> &Replies)
    {
        std::vector<std::string> Result;
        for (const TReply &Reply : Replies)
            Result.push_back(Reply.Text);
        return Result;
    }

    TTestModule Module;
};

// The rows database (tests/sql/kelm_rows.sql): KELMTYPE keeps its low 16
// bits, the other columns the whole 32-bit range.
TEST_F(SetupRequest, OneReplyPerRowInRowOrder)
{
    UseDatabase(kelm::test::TestSql("kelm_rows.sql"));
    Module.Init();
    const std::vector<TReply> Replies = Ask("Node=17");

    EXPECT_EQ(Texts(Replies), kelm::test::FixtureReplies(kelm::test::TFixture::Rows, Request("Node=17"), 17));
    for (const TReply &Reply : Replies) {
        EXPECT_EQ(Reply.Sender, 7u);
        EXPECT_EQ(Reply.UserValue, Module.UserValue());
        EXPECT_EQ(Reply.Name, "KELMSetup");
        // Length counts the leading \x01 byte but not the zero that follows the text.
        EXPECT_EQ(Reply.Length, static_cast<int32_t>(Reply.Text.size()));
        EXPECT_TRUE(Reply.ZeroAfterText);
    }
    EXPECT_TRUE(HasLineEndingWith(Module.LogMessages(), "> DBGetKELMListByCallNode(Node=17):: Count=4"));
}

// The first reply of the demo database (examples/kelm-demo.sql).
TEST_F(SetupRequest, TheExampleReplyIsFiftyNineBytes)
{
    UseDatabase(kelm::test::DemoSql());
    Module.Init();
    const std::vector<TReply> Replies = Ask("Node=17");
    ASSERT_EQ(Replies.size(), 3u);
    // The hex escape ends at N, which is no hex digit; a text starting with A to F or a digit
    // would be swallowed by it. The length is 1 + 7 for the received text, then 12 + 11 + 13 + 15
    // for the four columns, 59 in all.
    EXPECT_EQ(Replies[0].Text, "\x01Node=17,CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812");
    EXPECT_EQ(Replies[0].Length, 59);
}

// Procedures whose rows are left out or read specially (tests/sql); each
// answers a request for node 5.
TEST_F(SetupRequest, RowsAreReadByColumnName)
{
    struct Case {
        const char *Name;
        const char *Script;
        std::vector<std::string> Expected; // reply texts after the received text
    };
    // A NULL in the first column drops the row, while a NULL in a later one keeps it with 0. The
    // last three cases expect a list of one entry, not an empty list: one reply that adds nothing
    // to the request.
    const std::vector<Case> Cases = {
        {"a NULL first column skips the row", "kelm_null_first.sql", {Values(5, 1, 11, 111), Values(5, 3, 33, 333)}},
        {"a NULL value reads as 0", "kelm_null_value.sql", {Values(5, 5, 0, 55), Values(5, 0, 66, 0)}},
        {"lower-case columns in another order", "kelm_lower_case.sql", {Values(5, 4, 40, 400), Values(5, 5, 50, 500)}},
        {"no rows: the request comes back once", "kelm_no_rows.sql", {""}},
        {"no KELMTYPE column: every row is skipped", "kelm_no_kelmtype.sql", {""}},
        {"no procedure at all", "kelm_no_procedure.sql", {""}},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        // Each case needs its own database and settings, and a reply list that starts empty, so
        // the fixture's Module is left unused here.
        TTestModule Fresh;
        const std::string Path = Fresh.Dir() + "tasks.fdb";
        kelm::test::CreateEmbeddedDatabase(Path, kelm::test::TestSql(C.Script));
        Fresh.WriteSettings(SettingsText({.DBFile = Path, .DBPass = "", .DBLang = ""}));
        Fresh.Init();
        Fresh.Command(3, Request("Node=5"));
        ASSERT_TRUE(Fresh.WaitForQueue());
        std::vector<std::string> Got;
        // Cuts off the received text: \x01 and "Node=5" make 7 bytes. A shorter reply would make
        // substr throw.
        for (const TReply &Reply : Fresh.Replies())
            Got.push_back(Reply.Text.substr(7));
        EXPECT_EQ(Got, C.Expected);
    }
}

TEST_F(SetupRequest, AMissingProcedureIsLoggedAndEchoed)
{
    UseDatabase(kelm::test::TestSql("kelm_no_procedure.sql"));
    Module.Init();
    const std::vector<TReply> Replies = Ask("Node=5");
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Text, Request("Node=5"));
    // The server's messages follow the FAIL line on its own line, their line
    // breaks shown escaped.
    const std::string Log = Module.LogBytes();
    // The doubled backslashes look for the characters \r\n written out in the log, not for a real
    // line break.
    EXPECT_NE(Log.find("> DBGetKELMListByCallNode(Node=5):: FAIL: Dynamic SQL Error\\r\\n"), std::string::npos) << Log;
    EXPECT_NE(Log.find("Procedure unknown\\r\\nSP_GETKELMLISTBYNODE\\r\\n"), std::string::npos) << Log;
    // The search above would also succeed if the message were spread over several lines; this one
    // wants its beginning and the procedure's name on the same line.
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [](const std::string &Line) {
        return Line.find("FAIL: Dynamic SQL Error") != std::string::npos &&
               Line.find("SP_GETKELMLISTBYNODE") != std::string::npos;
    })) << "the whole message on the FAIL line";
}

// Three rows, then an exception while the fourth is made
// (tests/sql/kelm_fail_fourth.sql).
TEST_F(SetupRequest, AFailureOnTheFourthRowKeepsTheCountButEchoes)
{
    UseDatabase(kelm::test::TestSql("kelm_fail_fourth.sql"));
    Module.Init();
    const std::vector<TReply> Replies = Ask("Node=5");
    // The three rows read before the exception are not sent: the only reply is the request itself.
    EXPECT_EQ(Texts(Replies), std::vector<std::string>{Request("Node=5")});
    EXPECT_TRUE(HasLineEndingWith(Module.LogMessages(), "> DBGetKELMListByCallNode(Node=5):: Count=3"));

    // The entries left by the failure are never sent.
    const std::vector<TReply> After = Ask("Node=x", 8);
    // One echo from the first request and one from this one. A row left over from the failure
    // would raise the count.
    ASSERT_EQ(After.size(), 2u);
    EXPECT_EQ(After[1].Text, Request("Node=x"));
}

TEST_F(SetupRequest, AConnectionThatCannotBeMadeLogsOnlyItsLines)
{
    Module.WriteSettings(SettingsText({.DBFile = Module.Dir() + "absent.fdb", .DBPass = "", .DBLang = ""}));
    Module.Init();
    const std::vector<TReply> Replies = Ask("Node=5");
    EXPECT_EQ(Texts(Replies), std::vector<std::string>{Request("Node=5")});
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_TRUE(HasLineEndingWith(Lines, "> DBOpen:: Connecting to " + Module.Dir() + "absent.fdb"));
    EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [](const std::string &Line) {
        return Line.find("> DBOpen:: Cannot connect to database: ") != std::string::npos;
    }));
    // Without a connection the query is not reached, so it logs neither a Count nor a FAIL line,
    // yet the request is still echoed.
    EXPECT_FALSE(std::any_of(Lines.begin(), Lines.end(), [](const std::string &Line) {
        return Line.find("DBGetKELMListByCallNode") != std::string::npos;
    }));
}

TEST_F(SetupRequest, TheNodeItemIsFoundAndConverted)
{
    // CALLNODE returns the procedure's input, so each reply shows which number the query ran with;
    // the other columns are constant.
    UseDatabase(Procedure(StandardColumns, Row("NODE", "1", "2", "3")));
    Module.Init();
    struct Case {
        std::string Text;
        int Node; // -1: the query runs with -1
    };
    // The prefixes $, x and 0x mean hexadecimal, so $11 is 17, but a leading zero does not mean
    // octal: 011 is 11. Of two Node items the first counts. A value that is no whole number, such
    // as 17x or 1.5, or that exceeds the 32-bit range gives -1.
    const Case Cases[] = {
        {"Node=17", 17},         {"node=17", 17},        {"NODE=$11", 17},        {"Node=0x11", 17},
        {"Node=x11", 17},        {"Node=011", 11},       {"Node=-5", -5},         {"Node=+5", 5},
        {"Node = 17", -1},       {"Node=17 rest", 17},   {"Node=17,Node=18", 17}, {"Nodes=4", -1},
        {"", -1},                {"Node=17x", -1},       {"Node=1.5", -1},        {"Node=", -1},
        {"\"a=1,b\",Node=5", 5}, {"Node=2147483648", -1}, {"Node=-$10", -16},     {"Node=$FFFFFFFF", -1},
    };
    // Ask returns the replies of earlier cases too, so each case must add exactly one to this
    // count and its own reply is the last.
    std::size_t Seen = 0;
    for (const Case &C : Cases) {
        const std::vector<TReply> Replies = Ask(C.Text);
        ASSERT_EQ(Replies.size(), Seen + 1) << C.Text;
        EXPECT_EQ(Replies.back().Text, Request(C.Text) + Values(C.Node, 1, 2, 3)) << C.Text;
        Seen = Replies.size();
    }
}

TEST_F(SetupRequest, AZeroByteEndsTheSearchButNotTheReply)
{
    UseDatabase(Procedure(StandardColumns, Row("NODE", "1", "2", "3")));
    Module.Init();
    // The length is given because a plain C string would end at the zero byte: 6 + 1 + 6 = 13.
    // With the leading \x01 the received text is 14 bytes, the number used for Length below.
    const std::string Text("Node=9\0Node=8", 13);
    const std::vector<TReply> Replies = Ask(Text);
    ASSERT_EQ(Replies.size(), 1u);
    EXPECT_EQ(Replies[0].Text, Request(Text) + Values(9, 1, 2, 3));
    EXPECT_EQ(Replies[0].Length, static_cast<int32_t>(14 + Values(9, 1, 2, 3).size()));
}

TEST_F(SetupRequest, RepliesOfOneCommandComeBeforeThoseOfTheNext)
{
    UseDatabase(Procedure(StandardColumns, Row("NODE", "1", "1", "1") + Row("NODE", "2", "2", "2")));
    Module.Init();
    // The commands are sent without waiting in between, so that they queue up; 20 requests with
    // two rows each make the 40 replies awaited.
    for (uintptr_t Sender = 1; Sender <= 20; ++Sender)
        Module.Command(Sender, Request("Node=" + std::to_string(Sender)));
    ASSERT_TRUE(Module.WaitForReplies(40));
    const std::vector<TReply> Replies = Module.Replies();
    for (std::size_t I = 0; I < Replies.size(); ++I) {
        // Replies come in pairs: indexes 0 and 1 belong to sender 1, 38 and 39 to sender 20.
        // Within a pair, I % 2 + 1 gives the row, 1 and then 2.
        const uintptr_t Sender = I / 2 + 1;
        EXPECT_EQ(Replies[I].Sender, Sender);
        EXPECT_EQ(Replies[I].Text, Request("Node=" + std::to_string(Sender)) +
                                       Values(static_cast<int>(Sender), int(I % 2 + 1), int(I % 2 + 1), int(I % 2 + 1)));
    }
}

TEST_F(SetupRequest, AnswersOverTheLoopbackServer)
{
    kelm::test::TFbTestServer &Server = kelm::test::TFbTestServer::Shared();
    const std::string Path = Server.DataDir() + Module.FileName() + ".fdb";
    // Two rows for every node but 19, which has none.
    kelm::test::CreateServerDatabase(
        Server, Path,
        Procedure(StandardColumns, "IF (NODE <> 19) THEN BEGIN\n" + Row("NODE", "2", "305", "812") +
                                       Row("NODE", "65535", "306", "813") + "END"));
    Module.WriteSettings(SettingsText(
        {.DBFile = Server.Url(Path), .DBUser = Server.User(), .DBPass = Server.Password(), .DBLang = "WIN1251"}));
    Module.Init();
    // The results of the first two calls can be dropped, since the third returns all five replies:
    // two, one and two.
    Ask("Node=17", 1);
    Ask("Node=19", 2);
    const std::vector<TReply> Third = Ask("Node=18", 3);
    // KELMTYPE 65535 comes back as -1, its low 16 bits read as a signed number. The parentheses
    // around the vector keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(Texts(Third), (std::vector<std::string>{
                                Request("Node=17") + Values(17, 2, 305, 812),
                                Request("Node=17") + Values(17, -1, 306, 813),
                                Request("Node=19"),
                                Request("Node=18") + Values(18, 2, 305, 812),
                                Request("Node=18") + Values(18, -1, 306, 813),
                            }));
    const std::vector<std::string> Lines = Module.LogMessages();
    // No rows is a successful query with a count of 0, unlike a FAIL line, although the sender
    // gets the same echo in both cases.
    EXPECT_TRUE(HasLineEndingWith(Lines, "> DBGetKELMListByCallNode(Node=19):: Count=0"));
    // One connection serves all requests; the password is never logged.
    EXPECT_EQ(std::count_if(Lines.begin(), Lines.end(),
                            [](const std::string &Line) {
                                return Line.find("DBOpen:: Successfully connected to database") != std::string::npos;
                            }),
              1);
    for (const std::string &Line : Lines)
        EXPECT_EQ(Line.find(Server.Password()), std::string::npos) << Line;
}

} // namespace
