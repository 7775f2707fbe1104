// kelm-report against what really happened: the built module driven through
// its entry points against a Firebird server of this program's own (with
// rows and without, the server killed and started again, the server frozen,
// a name that does not resolve, a stop during an attach that never ends,
// its lines through the log-server library to an rsyslogd of the test's own
// configured as logserver/README.md gives).
// Each test records what it sent and what came back, keeps the module's log
// files in a host folder of its own (report-runs/<test>/Logs/, beside the
// program) and checks the report's figures against the record: the counts
// exactly, the outage periods against the local times at which the test
// acted, within the log's own millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "LogInputs.h"
#include "LogParser.h"
#include "ReportView.h"
#include "platform/Clock.h"
#include "support/ChildProcess.h"
#include "support/FbTestServer.h"
#include "support/Loopback.h"
#include "support/ServerPort.h"
#include "support/Wait.h"
#include "support/ModuleLogs.h"
#include "support/Replies.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace std::chrono_literals;
using namespace kelm::test;
namespace report = kelm::report;
namespace fs = std::filesystem;

namespace {

report::TLocalMs Now()
{
    const kelm::TSystemTime T = kelm::GetLocalTime();
    return report::DaysFromCivil(T.Year, T.Month, T.Day) * report::DayMs +
           ((T.Hour * 60LL + T.Minute) * 60 + T.Second) * 1000 + T.Milliseconds;
}

// What the host saw: every setup request sent, and how it was answered.
struct TRecord {
    int64_t Requests = 0;
    int64_t Answered = 0; // with rows
    int64_t Echoed = 0;
    int64_t Rows = 0;
};

TRecord Tally(const std::vector<TReply> &Replies)
{
    TRecord R;
    for (const TAnswer &A : Answers(Replies)) {
        if (A.Sender == 0)
            continue; // the markers of WaitForQueue
        ++R.Requests;
        const bool Echo = A.Texts.size() == 1 && A.Texts[0].find(",CALLNODE=") == std::string::npos;
        if (Echo) {
            ++R.Echoed;
        } else {
            ++R.Answered;
            R.Rows += static_cast<int64_t>(A.Texts.size());
        }
    }
    return R;
}

// The host folder of a test's run: report-runs/<name>/ beside the program.
std::string RunFolder(const std::string &Name)
{
    return ProgramDir() + "report-runs/" + Name + "/";
}

// Copies Module's log files into the host folder of Name, as
// Logs/YYYY_MM_DD/HH_KELMSetup.so.log (the module's own name for them).
void KeepLogs(const TTestModule &Module, const std::string &Name)
{
    const fs::path Host = RunFolder(Name);
    std::error_code Ignored;
    fs::remove_all(Host, Ignored);
    fs::create_directories(Host); // also when every line went to a log server
    for (const std::string &File : LogFiles(ProgramDir(), Module.FileName())) {
        const fs::path From(File);
        std::string Target = From.filename().string();
        Target = Target.substr(0, 3) + "KELMSetup.so.log";
        const fs::path To = Host / "Logs" / From.parent_path().filename() / Target;
        fs::create_directories(To.parent_path());
        fs::copy_file(From, To, fs::copy_options::overwrite_existing);
    }
}

report::TReportView Report(const std::vector<std::string> &Paths)
{
    report::TProblems Problems;
    int64_t Unreadable = 0;
    const std::vector<report::TInput> Inputs = report::FindInputs(Paths, {}, Problems, Unreadable);
    report::TReportData Data;
    std::map<std::string, report::TFilePlace> Places;
    report::ReadInputs(Inputs, {}, {}, Places, Data);
    Data.Problems.Merge(Problems);
    return report::MakeView(Data, INT64_MIN, INT64_MAX);
}

report::TReportView Report(const std::string &Name)
{
    return Report(std::vector<std::string>{RunFolder(Name)});
}

std::string ReadAll(const std::string &Path)
{
    std::ifstream In(Path, std::ios::binary);
    std::ostringstream Text;
    Text << In.rdbuf();
    return Text.str();
}

int64_t Outcome(const report::TCounts &C, report::TOutcome O)
{
    return C.Outcomes[static_cast<std::size_t>(O)];
}

std::string Shown(const report::TReportView &View)
{
    std::string Text;
    for (const auto &[Kind, P] : View.Problems.Kinds)
        for (const std::string &E : P.Examples)
            Text += Kind + ": " + E + "\n";
    return Text;
}

// The report's request figures equal the record.
void ExpectRecord(const report::TReportView &View, const TRecord &R)
{
    const report::TCounts &C = View.All.Totals;
    EXPECT_EQ(C.Requests(), R.Requests);
    EXPECT_EQ(Outcome(C, report::TOutcome::Answered), R.Answered);
    EXPECT_EQ(C.Echoed(), R.Echoed);
    EXPECT_EQ(C.Rows, R.Rows);
    EXPECT_EQ(View.Problems.Total(), 0) << Shown(View);
}

class ReportTruth : public ::testing::Test {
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
    void TearDown() override
    {
        FServer->Continue();
        FServer->Start();
    }

    void UseDemoDatabase(const std::string &Name)
    {
        const std::string Path = FServer->DataDir() + Module.FileName() + "_" + Name;
        CreateServerDatabase(*FServer, Path, DemoSql());
        Module.WriteSettings(SettingsText(ServerSection(*FServer, Path)));
    }

    void Send(uintptr_t Sender, const std::string &Text) { Module.Send(Sender, Request(Text)); }

    static std::unique_ptr<TTempDir> FDir;
    static std::unique_ptr<TFbTestServer> FServer;
    TTestModule Module;
};

std::unique_ptr<TTempDir> ReportTruth::FDir;
std::unique_ptr<TFbTestServer> ReportTruth::FServer;

TEST_F(ReportTruth, RequestsWithRowsAndWithout)
{
    UseDemoDatabase("rows.fdb");
    Module.Start();
    // Nodes with three, one, fifty and no entries; no node at all; and
    // commands that are no setup requests between them.
    const std::vector<std::string> Texts = {"Node=17", "Node=18", "Node=20,Seq=3", "Node=99", "Node=abc",
                                            "Seq=6",   "Node=17", "Node=$11",       "node=18"};
    uintptr_t Sender = 1;
    for (const std::string &Text : Texts) {
        Send(Sender++, Text);
        Module.Send(0, CommandBuffer(KELM_COMMAND_IGNORED, "between"));
    }
    ASSERT_TRUE(Module.WaitForQueue());
    const TRecord Record = Tally(Module.Replies());
    ASSERT_EQ(Record.Requests, static_cast<int64_t>(Texts.size()));
    Module.Finalize();
    KeepLogs(Module, "rows");

    const report::TReportView View = Report("rows");
    ExpectRecord(View, Record);
    const report::TCounts &C = View.All.Totals;
    EXPECT_EQ(Outcome(C, report::TOutcome::Empty), 1);  // node 99
    EXPECT_EQ(Outcome(C, report::TOutcome::NoNode), 2); // "abc", none
    EXPECT_EQ(C.Starts, 1);
    EXPECT_EQ(C.Stops, 1);
    EXPECT_EQ(C.Connects, 1);
    EXPECT_EQ(C.Latency.Total(), static_cast<uint64_t>(Texts.size()));
    ASSERT_FALSE(View.Hosts.empty());
    EXPECT_EQ(View.Hosts[0].Name, "rows");
    EXPECT_TRUE(View.Hosts[0].Timeline.Outages.empty());
    // Node 17 was asked three times (also as $11), with three rows each.
    ASSERT_FALSE(View.All.NodesMost.empty());
    EXPECT_EQ(View.All.NodesMost[0].Node, 17);
    EXPECT_EQ(View.All.NodesMost[0].Figures.Requests, 3);
    EXPECT_EQ(View.All.NodesMost[0].Figures.Rows, 9);
}

TEST_F(ReportTruth, ServerKilledAndStartedAgain)
{
    UseDemoDatabase("kill.fdb");
    Module.Start();
    uintptr_t Sender = 1;
    for (int I = 0; I < 5; ++I)
        Send(Sender++, "Node=17");
    ASSERT_TRUE(Module.WaitForQueue());
    const report::TLocalMs Killed = Now();
    FServer->Kill();
    for (int I = 0; I < 4; ++I)
        Send(Sender++, "Node=18");
    ASSERT_TRUE(Module.WaitForQueue());
    const report::TLocalMs Started = Now();
    FServer->Start();
    for (int I = 0; I < 3; ++I)
        Send(Sender++, "Node=17");
    ASSERT_TRUE(Module.WaitForQueue());
    const report::TLocalMs Done = Now();
    const TRecord Record = Tally(Module.Replies());
    ASSERT_EQ(Record.Echoed, 4) << "the requests while the server was gone are echoed";
    Module.Finalize();
    KeepLogs(Module, "kill");

    const report::TReportView View = Report("kill");
    ExpectRecord(View, Record);
    const report::TCounts &C = View.All.Totals;
    EXPECT_EQ(Outcome(C, report::TOutcome::NoConnection) + Outcome(C, report::TOutcome::QueryFailed), 4);
    EXPECT_EQ(C.Connects, 2);
    ASSERT_EQ(View.Hosts.size(), 1u);
    const report::TTimeline &T = View.Hosts[0].Timeline;
    EXPECT_EQ(T.Losses.size(), 1u);
    ASSERT_EQ(T.Outages.size(), 1u);
    // Away from the first failure after the kill to the connection after
    // the start: within the times the test acted, to the log's millisecond.
    EXPECT_GE(T.Outages[0].Begin, Killed - 1);
    EXPECT_LE(T.Outages[0].Begin, Started + 1);
    EXPECT_GE(T.Outages[0].End, Started - 1);
    EXPECT_LE(T.Outages[0].End, Done + 1);
    EXPECT_EQ(T.Outages[0].EndedBy, "connect");
}

TEST_F(ReportTruth, ServerFrozen)
{
    UseDemoDatabase("frozen.fdb");
    Module.Start();
    Send(1, "Node=17");
    ASSERT_TRUE(Module.WaitForQueue());
    const report::TLocalMs Paused = Now();
    FServer->Pause();
    // The one in hand passes its deadline; those queued behind it are not
    // tried inside the fail-fast window that follows.
    for (uintptr_t Sender = 2; Sender <= 4; ++Sender)
        Send(Sender, "Node=18");
    ASSERT_TRUE(Module.WaitForQueue());
    const report::TLocalMs Answered = Now();
    FServer->Continue();
    const TRecord Record = Tally(Module.Replies());
    ASSERT_EQ(Record.Echoed, 3);
    Module.Finalize();
    KeepLogs(Module, "frozen");

    const report::TReportView View = Report("frozen");
    ExpectRecord(View, Record);
    const report::TCounts &C = View.All.Totals;
    EXPECT_EQ(Outcome(C, report::TOutcome::Deadline), 1);
    EXPECT_EQ(Outcome(C, report::TOutcome::FailFast), 2);
    EXPECT_EQ(C.FailFastWindows, 1);
    ASSERT_EQ(View.Hosts.size(), 1u);
    const report::TTimeline &T = View.Hosts[0].Timeline;
    ASSERT_EQ(T.Stalls.size(), 1u);
    EXPECT_GE(T.Stalls[0].Begin, Paused - 1);
    EXPECT_LE(T.Stalls[0].End, Answered + 1);
    EXPECT_GE(T.Stalls[0].End - T.Stalls[0].Begin, 5000) << "the call waited past its 5 s deadline";
    ASSERT_EQ(T.FailFast.size(), 1u);
    EXPECT_EQ(T.FailFast[0].End - T.FailFast[0].Begin, 10000);
    ASSERT_EQ(T.Outages.size(), 1u);
    EXPECT_GE(T.Outages[0].Begin, Paused - 1);
    EXPECT_EQ(T.Outages[0].EndedBy, "stop");
    ASSERT_EQ(View.Hosts[0].DeadlinePhases.size(), 1u);
}

TEST_F(ReportTruth, NameThatDoesNotResolve)
{
    TDBSection Section = ServerSection(*FServer, "/nowhere.fdb");
    Section.DBFile = "kelm-report-test.invalid:/nowhere.fdb";
    Module.WriteSettings(SettingsText(Section));
    Module.Start();
    for (uintptr_t Sender = 1; Sender <= 3; ++Sender)
        Send(Sender, "Node=17");
    ASSERT_TRUE(Module.WaitForQueue());
    const TRecord Record = Tally(Module.Replies());
    ASSERT_EQ(Record.Echoed, 3);
    Module.Finalize();
    KeepLogs(Module, "unresolved");

    const report::TReportView View = Report("unresolved");
    ExpectRecord(View, Record);
    const report::TCounts &C = View.All.Totals;
    // A resolver that answers says no at once; one that does not answer
    // costs the attempt's deadline, and failing fast follows.
    EXPECT_EQ(Outcome(C, report::TOutcome::NoConnection) + Outcome(C, report::TOutcome::Deadline) +
                  Outcome(C, report::TOutcome::FailFast),
              3);
    EXPECT_GE(C.AttemptsFailed, 1);
    EXPECT_EQ(C.Connects, 0);
    ASSERT_EQ(View.Hosts.size(), 1u);
    EXPECT_FALSE(View.Hosts[0].AttemptFailures.empty());
    EXPECT_EQ(View.Hosts[0].Timeline.Outages.size(), 1u);
}

TEST_F(ReportTruth, StopDuringAStalledAttach)
{
    const TUnansweringServer Silent(TUnansweringServer::Silent);
    TDBSection Section = ServerSection(*FServer, "/silent.fdb");
    Section.DBFile = "inet://127.0.0.1:" + std::to_string(Silent.Port()) + "//silent.fdb";
    Module.WriteSettings(SettingsText(Section));
    Module.Start();
    Send(1, "Node=17");
    const auto Deadline = std::chrono::steady_clock::now() + 30s;
    while (CountContaining(Module.LogMessages(), "> DBOpen:: Connecting to ") == 0 &&
           std::chrono::steady_clock::now() < Deadline)
        std::this_thread::sleep_for(1ms);
    const report::TLocalMs Stopping = Now();
    Module.Finalize();
    const TRecord Record = Tally(Module.Replies());
    KeepLogs(Module, "stalled-stop");

    const report::TReportView View = Report("stalled-stop");
    ExpectRecord(View, Record);
    const report::TCounts &C = View.All.Totals;
    EXPECT_EQ(C.Requests(), 1);
    EXPECT_EQ(C.Starts, 1);
    EXPECT_EQ(C.Stops, 1);
    ASSERT_EQ(View.Hosts.size(), 1u);
    const report::TTimeline &T = View.Hosts[0].Timeline;
    ASSERT_EQ(T.Stops.size(), 1u);
    EXPECT_GE(T.Stops[0], Stopping - 1);
    for (const report::TOutage &O : T.Outages)
        EXPECT_LE(O.End, T.Stops[0]);
}

TEST_F(ReportTruth, LinesThroughTheLogServer)
{
    // An rsyslogd with the configuration of logserver/README.md, on a port
    // of its own, storing what it takes in RSYSLOG_SyslogProtocol23Format.
    const TTempDir Syslog;
    const TServerPort Port;
    const std::string Store = Syslog.Path() + "kelm.log";
    {
        std::ofstream Config(Syslog.Path() + "rsyslog.conf");
        Config << "global(maxMessageSize=\"8k\" workDirectory=\"" << Syslog.Path() << "\")\n"
               << "module(load=\"imtcp\")\n"
               << "input(type=\"imtcp\" address=\"127.0.0.1\" port=\"" << Port.Port() << "\")\n"
               << "local0.* action(type=\"omfile\" file=\"" << Store
               << "\" template=\"RSYSLOG_SyslogProtocol23Format\")\n"
               << "& stop\n";
    }
    std::string Rsyslogd;
    for (const char *Candidate : {"/usr/sbin/rsyslogd", "/sbin/rsyslogd"})
        if (fs::exists(Candidate))
            Rsyslogd = Candidate;
    ASSERT_FALSE(Rsyslogd.empty()) << "rsyslogd not found: install Debian's rsyslog package";
    TChildProcess Server({Rsyslogd, "-n", "-f", Syslog.Path() + "rsyslog.conf", "-i", Syslog.Path() + "pid"},
                         {.Output = TChildProcess::TOutput::File, .OutputFile = Syslog.Path() + "out.txt",
                          .Input = false});
    ASSERT_TRUE(WaitUntil([&] { return Server.Running() && ListensOnLoopback(Server.Pid(), Port.Port()); }, 20s))
        << ReadAll(Syslog.Path() + "out.txt");

    // The host's INI file names the server for the next copy of the module,
    // which finds the log-server library beside the host (this program).
    const std::string HostIni = ProgramDir() + ProgramName() + ".ini";
    {
        std::ofstream Ini(HostIni);
        Ini << "[Debug]\n" << TTestModule::NextFileName() << "=tcp://127.0.0.1:" << Port.Port() << "\n";
    }
    TRecord Record;
    {
        TTestModule Forwarded;
        fs::remove(HostIni);
        const std::string Path = FServer->DataDir() + Forwarded.FileName() + "_logserver.fdb";
        CreateServerDatabase(*FServer, Path, DemoSql());
        Forwarded.WriteSettings(SettingsText(ServerSection(*FServer, Path)));
        Forwarded.Start();
        for (uintptr_t Sender = 1; Sender <= 6; ++Sender)
            Forwarded.Send(Sender, Request(Sender % 3 == 0 ? "Node=99" : "Node=17"));
        // The lines go to the server, not to the file that WaitForQueue
        // reads: a marker request's reply says that all before it is done
        // (the marker is a request for a node without rows).
        Forwarded.RepliesBeforeMarker(100);
        Record = Tally(Forwarded.Replies());
        Forwarded.Finalize();
        KeepLogs(Forwarded, "logserver");
    }
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(Store).find("] Finalize_Plugin") != std::string::npos; }, 20s))
        << ReadAll(Store);
    Server.Kill();
    fs::create_directories(RunFolder("logserver-store"));
    fs::copy_file(Store, RunFolder("logserver-store") + "kelm.log", fs::copy_options::overwrite_existing);

    // Each line is in the store or, refused by the library, in the module's
    // file: the two together are the host's whole log.
    const report::TReportView View = Report({RunFolder("logserver-store"), RunFolder("logserver")});
    ExpectRecord(View, Record);
    EXPECT_EQ(View.All.Totals.Requests(), 7);
    EXPECT_EQ(View.All.Totals.Outcomes[static_cast<std::size_t>(report::TOutcome::Empty)], 3);
    EXPECT_GT(View.All.Totals.LogServerLines, 0);
    EXPECT_EQ(View.All.Totals.Starts, 1);
    EXPECT_EQ(View.All.Totals.Stops, 1);
}

} // namespace
