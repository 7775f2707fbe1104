// The reading of the module's log lines and files: each line form the
// module writes (the lines below are the module's own, from its runs), bad
// input of every kind counted and shown, the hour's and the day's ends,
// a clock that goes back, a log server's store, and --state runs that give
// exactly the figures of one run over everything.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LogInputs.h"
#include "LogParser.h"
#include "ReportOutputs.h"
#include "ReportView.h"

using namespace kelm::report;
namespace fs = std::filesystem;

namespace {

// Log trees written into temporary folders are read back as figures, by two paths. Report calls
// the library in this process: FindInputs finds the files, ReadInputs reads them into a
// TReportData and MakeView turns that into the TReportView whose totals, problems and series the
// tests compare. RunReport starts the built program through the shell instead, for what shows only
// from outside: exit status, summary text, JSON and the state kept between runs. A TFolder holds
// the files of one test or one case and removes them when it goes out of scope, so it must outlive
// the reading.
class TFolder {
public:
    TFolder()
    {
        // The process id keeps apart test programs running at the same time, the counter keeps
        // apart the folders made within one of them.
        static std::atomic<int> Counter{0};
        FPath = (fs::temp_directory_path() /
                 ("kelm-report-test-" + std::to_string(getpid()) + "-" + std::to_string(++Counter)))
                    .string() +
                "/";
        // A process that was killed leaves its folder behind, and ids are used again; old logs
        // found here would add to the counts.
        fs::remove_all(FPath);
        fs::create_directories(FPath);
    }
    ~TFolder()
    {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the whole test program.
        std::error_code Ignored;
        fs::remove_all(FPath, Ignored);
    }
    const std::string &Path() const { return FPath; }

private:
    // Ends in a slash, so callers append a relative path directly.
    std::string FPath;
};

// Makes the parent folders first, so a test can name a deep log path at once. Binary mode keeps
// line ends and garbage bytes exactly as given. The stream closes on return, so the bytes are in
// the file before a reader or a child process opens it. Append makes a file grow as a live log
// does; otherwise its former content is replaced.
void Write(const std::string &Path, const std::string &Bytes, bool Append = false)
{
    fs::create_directories(fs::path(Path).parent_path());
    std::ofstream Out(Path, std::ios::binary | (Append ? std::ios::app : std::ios::trunc));
    Out << Bytes;
}

// A file that cannot be opened gives an empty string, so a search for an expected text in it then
// fails.
std::string ReadAll(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

// Lines ended as the module ends them.
std::string Lines(const std::vector<std::string> &Texts)
{
    std::string Out;
    for (const std::string &T : Texts)
        Out += T + "\r\n";
    return Out;
}

// Reads Paths in one go with nothing carried over from an earlier call: Places and Data start
// empty. Names maps an input path to the host name it is to count under. Problems arise in two
// places, while finding files and while reading them, so the finder's are merged into Data before
// the view is made; without that a missing path or an oddly named file would not show in
// View.Problems. The limits INT64_MIN and INT64_MAX leave the period open at both ends.
TReportView Report(const std::vector<std::string> &Paths, const std::map<std::string, std::string> &Names = {})
{
    TProblems Problems;
    int64_t Unreadable = 0;
    const std::vector<TInput> Inputs = FindInputs(Paths, Names, Problems, Unreadable);
    TReportData Data;
    std::map<std::string, TFilePlace> Places;
    ReadInputs(Inputs, Names, {}, Places, Data);
    Data.Problems.Merge(Problems);
    Data.FilesFailed += Unreadable;
    return MakeView(Data, INT64_MIN, INT64_MAX);
}

// The enum's value is the index into Outcomes; the count is the one over all hosts.
int64_t Of(const TReportView &View, TOutcome O)
{
    return View.All.Totals.Outcomes[static_cast<std::size_t>(O)];
}

// Kind must be the exact text the reader files the problem under. A kind that did not occur has no
// entry and counts as 0, so a mistyped text looks the same as a problem that never happened.
int64_t Problem(const TReportView &View, const std::string &Kind)
{
    const auto Found = View.Problems.Kinds.find(Kind);
    return Found == View.Problems.Kinds.end() ? 0 : Found->second.Count;
}

// Text for failure messages: a line for each kind with its count and, where one was kept, its
// first example.
std::string Problems(const TReportView &View)
{
    std::string Text;
    for (const auto &[Kind, P] : View.Problems.Kinds)
        Text += Kind + " " + std::to_string(P.Count) + (P.Examples.empty() ? "" : ": " + P.Examples[0]) + "\n";
    return Text;
}

// Runs kelm-report with Arguments; its exit status, and its standard output in Out.
int RunReport(const std::string &Arguments, std::string &Out, const std::string &Folder)
{
    // Overwritten by the next call with the same Folder. Error output goes into it too, so Out
    // also holds what the program says when it refuses its arguments. Arguments reach the shell as
    // they are; callers put the quotes around paths and times themselves.
    const std::string OutFile = Folder + "stdout.txt";
    const int Status = std::system((std::string(KELM_REPORT_PATH) + " " + Arguments + " > '" + OutFile + "' 2>&1").c_str());
    Out = ReadAll(OutFile);
    // A program ended by a signal gives -1, which no expected exit status equals.
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

// The log lines carry a time without a date; the date is taken from this folder's name.
constexpr const char *Day = "Logs/2027_01_03/";

// One row of the table below. The expected counts are for the whole file, and Outcome has to
// account for all of Requests, so a case cannot mix outcomes.
struct TLineCase {
    const char *Name;
    std::vector<std::string> Texts;
    TOutcome Outcome;     // the one outcome of the case's requests
    int64_t Requests;
    int64_t Rows;
    int64_t ProblemLines; // lines not understood
};

// A request counts at the line that ends it, not at its MSG line: the last case has a MSG line but
// no valid ending and expects 0 requests. Each case gets a folder of its own, so its counts start
// from nothing.
TEST(ReportParser, EveryLineFormOfTheModule)
{
    // Some cases turn on small differences. "operation was cancelled" stands in both the statement
    // timeout and the deadline texts, yet they are separate outcomes. In "reply not built" the
    // later line takes back the answer before it: 1 request, NoMemory, and 0 rows despite Count=3.
    // With two processes the answers come in another order than the MSG lines, and the rows are 1
    // + 3 = 4. In the last case only the MSG line of the eight is understood, which leaves 7
    // problem lines.
    const std::vector<TLineCase> Cases = {
        {"rows",
         {"10:00:00.001 MSG: Node=17", "10:00:00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=3"},
         TOutcome::Answered, 1, 3, 0},
        {"no entries",
         {"10:00:00.001 MSG: Node=99", "10:00:00.001 <       0> DBGetKELMListByCallNode(Node=99):: Count=0"},
         TOutcome::Empty, 1, 0, 0},
        {"no node",
         {"10:00:00.001 MSG: Node=abc", "10:00:00.001 <       0> DBGetKELMListByCallNode(Node=-1):: Count=0"},
         TOutcome::NoNode, 1, 0, 0},
        {"query failed",
         {"10:00:00.001 MSG: Node=3",
          "10:00:00.009 <       8> DBGetKELMListByCallNode(Node=3):: FAIL: Dynamic SQL Error\\r\\nSQL error code = "
          "-204\\r\\nProcedure unknown\\r\\nSP_GETKELMLISTBYNODE"},
         TOutcome::QueryFailed, 1, 0, 0},
        {"query failed, the client's lines on lines of their own (older modules)",
         {"10:00:00.001 MSG: Node=3", "10:00:00.009 <       8> DBGetKELMListByCallNode(Node=3):: FAIL: Dynamic SQL Error",
          "SQL error code = -204", "Procedure unknown", "SP_GETKELMLISTBYNODE"},
         TOutcome::QueryFailed, 1, 0, 0},
        {"cancelled by the server's statement timeout",
         {"10:00:00.001 MSG: Node=3",
          "10:00:01.003 <    1002> DBGetKELMListByCallNode(Node=3):: FAIL: operation was cancelled\\r\\nThe statement "
          "ran longer than the statement timeout of the server's configuration (StatementTimeout)"},
         TOutcome::Cancelled, 1, 0, 0},
        {"past the deadline, cancelled",
         {"10:00:00.001 MSG: Node=5800",
          "10:00:05.003 <    5002> DBGetKELMListByCallNode(Node=5800):: FAIL: The database server did not answer "
          "within 5000 ms (fetch); the request was cancelled: operation was cancelled"},
         TOutcome::Deadline, 1, 0, 0},
        {"past the deadline, dropped",
         {"10:00:00.001 MSG: Node=17",
          "10:00:06.002 <    6001> DBGetKELMListByCallNode(Node=17):: FAIL: The database server did not answer "
          "within 5000 ms (fetch); the connection was dropped; no connection is tried for the next 10000 ms"},
         TOutcome::Deadline, 1, 0, 0},
        {"not tried inside a fail-fast window",
         {"10:00:06.002 MSG: Node=17",
          "10:00:06.002 <       0> DBOpen:: Cannot connect to database: The database server did not answer within "
          "5000 ms (fetch); the connection was dropped; no connection is tried for another 10000 ms"},
         TOutcome::FailFast, 1, 0, 0},
        {"no connection",
         {"09:59:54.293 MSG: Node=18",
          "09:59:54.293 <       1> DBOpen:: Connecting to inet://127.0.0.1:28790//tmp/kill.fdb",
          "09:59:54.294 <       1> DBOpen:: Cannot connect to database: Unable to complete network request to host "
          "\"127.0.0.1\".\\r\\nFailed to establish a connection"},
         TOutcome::NoConnection, 1, 0, 0},
        {"request not read",
         {"10:00:00.001 MSG: Node=17,Pad=xxxx", "10:00:00.002 Request of 52428800 bytes not read: out of memory"},
         TOutcome::NoMemory, 1, 0, 0},
        {"reply not built",
         {"10:00:00.001 MSG: Node=17", "10:00:00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=3",
          "10:00:00.019 Reply of at least 62 bytes not built: out of memory"},
         TOutcome::NoMemory, 1, 0, 0},
        {"two processes in one file",
         {"10:00:00.001 MSG: Node=17", "10:00:00.001 MSG: Node=18",
          "10:00:00.003 <       1> DBGetKELMListByCallNode(Node=18):: Count=1",
          "10:00:00.002 <       1> DBGetKELMListByCallNode(Node=17):: Count=3"},
         TOutcome::Answered, 2, 4, 0},
        {"the system's time separator",
         {"10.00.00.001 MSG: Node=17", "10.00.00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=3"},
         TOutcome::Answered, 1, 3, 0},
        {"lines of an unknown form",
         {"10:00:00.001 MSG: Node=17", "10:00:00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=x",
          "no time stamp", "10:00:00.019 Something else", "\x01\x02\xff\xfe binary", std::string(40, '\0'),
          "10:00:00.020 <  abc> DBOpen:: Connecting to x", "10:00:00.020 <       0> DBOpen:: Disconnecting"},
         TOutcome::Answered, 0, 0, 7},
    };
    for (const TLineCase &Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TFolder Folder;
        // The module's start-up lines go before the case's own and must add neither a request nor
        // a problem.
        std::vector<std::string> Texts = {"10:00:00.000 Init_Plugin: KELMSetup",
                                          "10:00:00.000 KELMSetupManager initializing...",
                                          "10:00:00.000 ReadSettings:: OK", "10:00:00.000 WriteSettings:: OK",
                                          "10:00:00.000 CreateDBControls:: OK",
                                          "10:00:00.000 KELMSetupManager initialized"};
        // The case that begins at 09:59:54 belongs in the file of hour 09; start-up lines stamped
        // 10:00:00 before it would make the clock run backwards.
        if (Case.Texts[0].rfind("09:", 0) == 0)
            Texts.clear();
        Texts.insert(Texts.end(), Case.Texts.begin(), Case.Texts.end());
        const std::string Hour = Case.Texts[0].rfind("09:", 0) == 0 ? "09" : "10";
        Write(Folder.Path() + Day + Hour + "_KELMSetup.so.log", Lines(Texts));
        const TReportView View = Report({Folder.Path()});
        EXPECT_EQ(View.All.Totals.Requests(), Case.Requests);
        // Together with the total above, this shows that no request was filed under another
        // outcome.
        EXPECT_EQ(Of(View, Case.Outcome), Case.Requests);
        EXPECT_EQ(View.All.Totals.Rows, Case.Rows);
        EXPECT_EQ(View.Problems.Total(), Case.ProblemLines) << Problems(View);
    }
}

// The \\r\\n in these texts is a written-out escape, not a line end, so each failure is one log
// line. Failures are grouped by the text before the first such escape: codes -204 and -206 fall
// together under "Dynamic SQL Error" with count 2. The two deadline lines stay out of that group
// and are counted by the phase in brackets.
TEST(ReportParser, FailuresByTheirFirstLineAndDeadlinesByPhase)
{
    TFolder Folder;
    Write(Folder.Path() + Day + "10_KELMSetup.so.log",
          Lines({"10:00:00.009 <       8> DBGetKELMListByCallNode(Node=3):: FAIL: Dynamic SQL Error\\r\\nSQL error "
                 "code = -204",
                 "10:00:01.009 <      18> DBGetKELMListByCallNode(Node=4):: FAIL: Dynamic SQL Error\\r\\nSQL error "
                 "code = -206",
                 "10:00:07.003 <    5002> DBGetKELMListByCallNode(Node=5):: FAIL: The database server did not answer "
                 "within 5000 ms (fetch); the request was cancelled: operation was cancelled",
                 "10:00:13.003 <    5001> DBGetKELMListByCallNode(Node=5):: FAIL: The database server did not answer "
                 "within 5000 ms (execute); the request was cancelled: operation was cancelled"}));
    const TReportView View = Report({Folder.Path()});
    // An assertion that stops the test, since the next lines index the list.
    ASSERT_EQ(View.All.QueryFailures.size(), 1u);
    EXPECT_EQ(View.All.QueryFailures[0].Example, "Dynamic SQL Error");
    EXPECT_EQ(View.All.QueryFailures[0].Count, 2);
    // Phases are expected as execute, then fetch, although the fetch line comes first in the log.
    const std::vector<std::pair<std::string, int64_t>> Phases = {{"execute", 1}, {"fetch", 1}};
    EXPECT_EQ(View.All.DeadlinePhases, Phases);
    // Every elapsed time of a task-list line, failures included.
    EXPECT_EQ(View.All.Totals.Latency.Total(), 4u);
    // The four times are 8, 18, 5002 and 5001 ms.
    EXPECT_EQ(View.All.Totals.Latency.Max(), 5002u);
    ASSERT_FALSE(View.All.NodesSlowest.empty());
    // Node 5 has the longest time, 5002 ms, and also two failed requests against one each for
    // nodes 3 and 4, so it leads both lists.
    EXPECT_EQ(View.All.NodesSlowest[0].Node, 5);
    EXPECT_EQ(View.All.NodesEchoed[0].Node, 5);
}

TEST(ReportParser, LatencyPercentilesAreExact)
{
    // 1..100 ms in a shuffled order over two hours and two hosts.
    TFolder Folder;
    std::string A, B;
    for (int I = 0; I < 100; ++I) {
        const int Ms = (I * 37) % 100 + 1;
        char Line[128];
        std::snprintf(Line, sizeof Line, "10:%02d:00.000 <%8d> DBGetKELMListByCallNode(Node=%d):: Count=1\r\n",
                      I % 60, Ms, I);
        (I % 2 == 0 ? A : B) += Line;
    }
    Write(Folder.Path() + "a/" + Day + "10_KELMSetup.so.log", A);
    Write(Folder.Path() + "b/" + Day + "10_KELMSetup.dll.log", B);
    const TReportView View = Report({Folder.Path() + "a", Folder.Path() + "b"});
    const THistogram &L = View.All.Totals.Latency;
    EXPECT_EQ(L.Total(), 100u);
    EXPECT_EQ(L.Percentile(50), 50u);
    EXPECT_EQ(L.Percentile(90), 90u);
    EXPECT_EQ(L.Percentile(99), 99u);
    EXPECT_EQ(L.Max(), 100u);
    ASSERT_EQ(View.Hosts.size(), 2u);
    // An input folder without a given name counts as a host named after its last part. The
    // module's name is the file name between the hour and ".log", so .so and .dll stay distinct.
    EXPECT_EQ(View.Hosts[0].Name, "a");
    EXPECT_EQ(View.Hosts[1].Modules[0].first, "KELMSetup.dll");
}

// Two ways for times to fall within one file. From 23:59:59.998 to 00:00:00.002 is midnight: the
// line moves to the next day and is no problem. From 02:59:59 to 02:00:01 is a real step back,
// reported once, while its lines still count, so the requests are 2 + 4 = 6.
TEST(ReportParser, HourAndDayEndsAndAClockThatGoesBack)
{
    TFolder Folder;
    // A line stamped just after midnight still lies in the 23 h file.
    Write(Folder.Path() + "Logs/2027_01_03/23_KELMSetup.so.log",
          Lines({"23:59:59.998 <       1> DBGetKELMListByCallNode(Node=1):: Count=1",
                 "00:00:00.002 <       1> DBGetKELMListByCallNode(Node=1):: Count=1"}));
    // The autumn's repeated hour: the local times of 02 h twice in one file.
    Write(Folder.Path() + "Logs/2027_10_31/02_KELMSetup.so.log",
          Lines({"02:10:00.000 <       1> DBGetKELMListByCallNode(Node=1):: Count=1",
                 "02:59:59.000 <       1> DBGetKELMListByCallNode(Node=1):: Count=1",
                 "02:00:01.000 <       1> DBGetKELMListByCallNode(Node=1):: Count=1",
                 "02:30:00.000 <       1> DBGetKELMListByCallNode(Node=1):: Count=1"}));
    const TReportView View = Report({Folder.Path()});
    EXPECT_EQ(View.All.Totals.Requests(), 6);
    EXPECT_EQ(Problem(View, "clock went back (lines counted at the local times they carry)"), 1) << Problems(View);
    EXPECT_EQ(View.Problems.Total(), 1) << Problems(View);
    bool NextDay = false;
    // The series has points five minutes apart, so the line at 00:00:00.002 shows up in the point
    // that starts at midnight of 4 January.
    for (const TSeriesPoint &P : View.All.Series5m)
        NextDay = NextDay || FormatLocalTime(P.Time) == "2027-01-04 00:00:00.000";
    EXPECT_TRUE(NextDay) << "the line after midnight counts on the next day";
}

// The same good line stands before, between and after the bad stretches; the expected 3 requests
// show that reading picks up again after each one.
TEST(ReportParser, BadInputIsCountedAndReadingGoesOn)
{
    TFolder Folder;
    const std::string Good = "10:00:00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=3\r\n";
    std::string Bytes = Good;
    Bytes += std::string(3 << 20, 'x') + "\r\n"; // a line of megabytes
    Bytes += Good;
    // 131 is odd, so the values run through all 256 bytes, sixteen times over. Byte 10 is replaced
    // by 0 because a line feed would split the garbage into several lines, and the test expects it
    // to count as one.
    for (int I = 0; I < 4096; ++I)
        Bytes.push_back(static_cast<char>((I * 131) % 256 == 10 ? 0 : (I * 131) % 256)); // garbage
    Bytes += "\r\n" + Good;
    // Has no line end, as when the module is in the middle of writing it; it is reported but gives
    // no request.
    Bytes += "10:00:00.019 <      17> DBGetKELMListByCallN"; // being written
    Write(Folder.Path() + Day + "10_KELMSetup.so.log", Bytes);
    // Month 13 makes the folder no date. The good line inside must not count, or there would be 4
    // requests.
    Write(Folder.Path() + "Logs/2027_13_03/10_KELMSetup.so.log", Good); // no date
    Write(Folder.Path() + "Logs/notes.log", "some text\n");             // not a log of ours
    const TReportView View = Report({Folder.Path(), Folder.Path() + "missing"});
    EXPECT_EQ(View.All.Totals.Requests(), 3);
    EXPECT_EQ(Problem(View, "line too long"), 1) << Problems(View);
    EXPECT_EQ(Problem(View, "line of an unknown form"), 1) << Problems(View);
    EXPECT_EQ(Problem(View, "last line cut short (not counted)"), 1) << Problems(View);
    EXPECT_EQ(Problem(View, "folder name is not a date"), 1) << Problems(View);
    EXPECT_EQ(Problem(View, "file of an unknown form"), 1) << Problems(View);
    EXPECT_EQ(Problem(View, "file not readable"), 1) << Problems(View);
    // The path that does not exist counts as a failed file besides being listed as a problem; the
    // oddly named file and folder do not.
    EXPECT_EQ(View.FilesFailed, 1);
}

// The exit status has three values: 0 when the input was understood, 2 when a report was made but
// something was not understood or not readable, 1 when the arguments are refused.
TEST(ReportParser, ExitStatusAndSummary)
{
    TFolder Folder;
    const std::string Good = Lines({"10:00:00.001 MSG: Node=17",
                                    "10:00:00.018 <      17> DBGetKELMListByCallNode(Node=17):: Count=3"});
    // The piece without a line end is normal for a log still being written, so it must not raise
    // the status above 0.
    Write(Folder.Path() + "ok/" + Day + "10_KELMSetup.so.log", Good + "10:00:00.019 MSG: No");
    Write(Folder.Path() + "bad/" + Day + "10_KELMSetup.so.log", Good + "what\r\n");
    std::string Out;
    EXPECT_EQ(RunReport("'" + Folder.Path() + "ok'", Out, Folder.Path()), 0) << Out;
    // rfind from position 0 matches only at the very start, so the summary has to begin with this
    // text.
    EXPECT_EQ(Out.rfind("kelm-report: 1 host, 1 files", 0), 0u) << Out;
    EXPECT_NE(Out.find("setup requests 1: answered 1 (3 rows), echoed 0"), std::string::npos) << Out;
    EXPECT_EQ(RunReport("'" + Folder.Path() + "bad'", Out, Folder.Path()), 2) << Out;
    EXPECT_NE(Out.find("not understood: 1 (line of an unknown form 1)"), std::string::npos) << Out;
    EXPECT_EQ(RunReport("'" + Folder.Path() + "nothing-here'", Out, Folder.Path()), 2) << Out;
    EXPECT_EQ(RunReport("", Out, Folder.Path()), 1) << Out;
    EXPECT_EQ(RunReport("--since yesterday x", Out, Folder.Path()), 1) << Out;
    EXPECT_EQ(RunReport("--frobnicate x", Out, Folder.Path()), 1) << Out;
    EXPECT_EQ(RunReport("--help", Out, Folder.Path()), 0);
    EXPECT_NE(Out.find("--state FILE"), std::string::npos);
}

// The start of the period is 10:15, so the failed connection at 10:10 falls out. The end is
// exclusive: the line at exactly 11:59:59.999 is not counted. What remains is 10:20 with 1 row and
// 11:00 with 2, hence 2 requests and 3 rows.
TEST(ReportParser, OnlyThePeriodAskedFor)
{
    TFolder Folder;
    Write(Folder.Path() + Day + "10_KELMSetup.so.log",
          Lines({"10:10:00.000 <       1> DBOpen:: Cannot connect to database: Unable to complete network request",
                 "10:20:00.000 <       1> DBGetKELMListByCallNode(Node=1):: Count=1"}));
    Write(Folder.Path() + Day + "11_KELMSetup.so.log",
          Lines({"11:00:00.000 <       1> DBGetKELMListByCallNode(Node=2):: Count=2",
                 "11:59:59.999 <       1> DBGetKELMListByCallNode(Node=3):: Count=3"}));
    std::string Out;
    const std::string Json = Folder.Path() + "period.json";
    ASSERT_EQ(RunReport("--since '2027-01-03 10:15' --until '2027-01-03 11:59:59.999' --json '" + Json + "' '" +
                            Folder.Path() + "'",
                        Out, Folder.Path()),
              0)
        << Out;
    EXPECT_NE(Out.find("setup requests 2: answered 2 (3 rows)"), std::string::npos) << Out;
    EXPECT_NE(Out.find("database never away"), std::string::npos) << "the failure before the period is not in it";
    // The time was given as 10:15; the JSON writes it out to the millisecond.
    EXPECT_NE(ReadAll(Json).find("\"since\":\"2027-01-03 10:15:00.000\""), std::string::npos);
}

TEST(ReportParser, LogServerStoreAndHostNames)
{
    TFolder Folder;
    // In these lines the host and the module come from the syslog header, not from folder and file
    // names. The pbx2 line with \\] in a quoted value checks that an escaped bracket does not end
    // the structured data. The last line lacks that part altogether and is the one expected
    // problem.
    Write(Folder.Path() + "syslog/kelm.log",
          "<134>1 2027-01-03T10:00:01.005+01:00 pbx1 KELMSetup.so 4711 - [origin@32473 exe=\"kelm-host\"] MSG: "
          "Node=17\n"
          "<134>1 2027-01-03T10:00:01.020+01:00 pbx1 KELMSetup.so 4711 - [origin@32473 exe=\"kelm-host\"] <      "
          "15> DBGetKELMListByCallNode(Node=17):: Count=3\n"
          "<134>1 2027-01-03T10:00:02.000+01:00 pbx2 KELMSetup.so 99 - [origin@32473 exe=\"a \\] b\"] <       0> "
          "DBGetKELMListByCallNode(Node=99):: Count=0\n"
          "<134>1 2027-01-03T10:00:03.000+01:00 pbx2 KELMSetup.so 99 - broken\n");
    Write(Folder.Path() + "hosts/pbx1-folder/Logs/2027_01_03/10_KELMSetup.so.log",
          Lines({"10:00:05.000 <       1> DBGetKELMListByCallNode(Node=18):: Count=1"}));
    // Without the given name the folder would count as a host "pbx1-folder" beside pbx1. With it
    // pbx1 has 2 requests and 3 + 1 = 4 rows, of which only the two syslog lines count as
    // LogServerLines.
    const TReportView View =
        Report({Folder.Path() + "syslog", Folder.Path() + "hosts/pbx1-folder"},
               {{Folder.Path() + "hosts/pbx1-folder", "pbx1"}});
    ASSERT_EQ(View.Hosts.size(), 2u) << "the folder and the log server's lines of pbx1 are one host";
    EXPECT_EQ(View.Hosts[0].Name, "pbx1");
    EXPECT_EQ(View.Hosts[0].Totals.Requests(), 2);
    EXPECT_EQ(View.Hosts[0].Totals.Rows, 4);
    EXPECT_EQ(View.Hosts[0].Totals.LogServerLines, 2);
    EXPECT_EQ(View.Hosts[1].Name, "pbx2");
    EXPECT_EQ(View.Hosts[1].Totals.Outcomes[static_cast<std::size_t>(TOutcome::Empty)], 1);
    EXPECT_EQ(Problem(View, "log-server line of an unknown form"), 1) << Problems(View);
}

// The total of 42 is the 40 lines of the loop, 25 in First and 15 in Second, plus the failed
// connection at the end of First and the one answer of hour 11.
TEST(ReportParser, TwoRunsWithStateGiveTheFiguresOfOne)
{
    TFolder Folder;
    const std::string Host = Folder.Path() + "pbx/";
    const std::string Ten = Host + Day + "10_KELMSetup.so.log";
    const std::string Eleven = Host + Day + "11_KELMSetup.so.log";
    std::vector<std::string> First, Second;
    for (int I = 0; I < 40; ++I) {
        char Line[200];
        std::snprintf(Line, sizeof Line, "10:%02d:%02d.%03d <%8d> DBGetKELMListByCallNode(Node=%d):: Count=%d", I, I,
                      I * 7, I % 9, I % 5, I % 3);
        (I < 25 ? First : Second).push_back(Line);
    }
    // The failure is the last whole line the first run sees, so whatever the report derives from
    // it and the later lines has to pass through the state file.
    First.push_back("10:25:00.000 <       1> DBOpen:: Connecting to db");
    First.push_back("10:25:00.001 <       1> DBOpen:: Cannot connect to database: Unable to complete network "
                    "request to host \"db\".\\r\\nFailed to establish a connection");
    const std::string FirstBytes = Lines(First);
    const std::string SecondBytes = Lines(Second);
    // The first run finds the file cut in the middle of a line.
    const std::size_t Cut = 20;
    Write(Ten, FirstBytes + SecondBytes.substr(0, Cut));
    const std::string State = Folder.Path() + "state";
    const std::string Args = "--state '" + State + "' --json '" + Folder.Path() + "run.json' '" + Host + "'";
    std::string Out;
    ASSERT_EQ(RunReport(Args, Out, Folder.Path()), 0) << Out;
    // The hour's file grew, and a new hour began.
    Write(Ten, SecondBytes.substr(Cut), true);
    // A file the state does not know yet; it is read from its start, while the grown file goes on
    // from where the last run stopped.
    Write(Eleven, Lines({"11:00:00.001 <       3> DBOpen:: Connecting to db",
                         "11:00:00.004 <       3> DBOpen:: Successfully connected to database",
                         "11:00:00.006 <       5> DBGetKELMListByCallNode(Node=7):: Count=2"}));
    ASSERT_EQ(RunReport(Args, Out, Folder.Path()), 0) << Out;
    // Taken now because the later run with the same arguments overwrites run.json.
    const std::string Twice = ReadAll(Folder.Path() + "run.json");
    ASSERT_EQ(RunReport("--json '" + Folder.Path() + "once.json' '" + Host + "'", Out, Folder.Path()), 0) << Out;
    const std::string Once = ReadAll(Folder.Path() + "once.json");
    // The whole JSON is compared, so any trace of the split, such as the cut line of the first
    // run, would fail here.
    EXPECT_EQ(Twice, Once);
    EXPECT_NE(Once.find("\"requests\":42"), std::string::npos);
    // A run with nothing new counts nothing twice.
    ASSERT_EQ(RunReport(Args, Out, Folder.Path()), 0) << Out;
    EXPECT_EQ(ReadAll(Folder.Path() + "run.json"), Once);
    // A state of another period is refused.
    EXPECT_EQ(RunReport("--since 2027-01-03 " + Args, Out, Folder.Path()), 1) << Out;
}

// The figures of the old content stay in the state and the new file's are added: 2 + 1 = 3
// requests, of which 2 are answered, since Count=0 is an outcome of its own.
TEST(ReportParser, AFileThatShrankSinceTheStateIsReadAgainAndSaidSo)
{
    TFolder Folder;
    const std::string File = Folder.Path() + "pbx/" + Day + "10_KELMSetup.so.log";
    Write(File, Lines({"10:00:00.001 <       1> DBGetKELMListByCallNode(Node=1):: Count=1",
                       "10:00:00.002 <       1> DBGetKELMListByCallNode(Node=2):: Count=2"}));
    const std::string Args = "--state '" + Folder.Path() + "state' '" + Folder.Path() + "pbx'";
    std::string Out;
    ASSERT_EQ(RunReport(Args, Out, Folder.Path()), 0) << Out;
    // Rotated by hand: another, shorter file under the same name.
    Write(File, Lines({"10:30:00.001 <       1> DBGetKELMListByCallNode(Node=3):: Count=0"}));
    // Status 2 although the lines themselves are good: the changed file is counted as a problem,
    // because the earlier figures can no longer be checked against it.
    EXPECT_EQ(RunReport(Args, Out, Folder.Path()), 2) << Out;
    EXPECT_NE(Out.find("file changed since the last run (read again from its start) 1"), std::string::npos) << Out;
    EXPECT_NE(Out.find("setup requests 3: answered 2"), std::string::npos) << Out;
}

} // namespace
