/*
 * Times setup requests made through the module and through floors that do only the necessary
 * database work, then turns the times into ratios. MeasureRounds asks its caller for batches,
 * which TRequestRun can produce request by request, and collects them in a TSeries per node and
 * side; ReportNodes summarises these and writes the JSON. Module and floor worker answer on
 * threads of their own, so the host sets up a THostReplies before each request and waits on it.
 * Every request gets a new sender number, which keeps late replies apart from current ones.
 */
#include "RequestRounds.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/ModuleLogs.h"

namespace kelm::bench {

using kelm::test::LogFiles;
using kelm::test::ProgramDir;
using kelm::test::RemoveLogFiles;

// The request begins with a byte of value 1: node 18 gives that byte and "Node=18". The escape
// ends before N only because N is no hexadecimal digit; a letter from A to F there would be read
// as part of it.
std::string RequestText(int32_t Node)
{
    return "\x01Node=" + std::to_string(Node);
}

// "17:3,30:10" gives {17, 3} and {30, 10}, and an empty text gives no nodes. An empty item between
// two commas has no colon and throws; a part that doesn't start with a number makes std::stoi
// throw.
std::vector<TNode> ParseNodes(const std::string &Text)
{
    std::vector<TNode> Nodes;
    std::stringstream In(Text);
    std::string Item;
    while (std::getline(In, Item, ',')) {
        const std::size_t Colon = Item.find(':');
        if (Colon == std::string::npos)
            throw std::runtime_error("--nodes wants NODE:ROWS items, not " + Item);
        Nodes.push_back({std::stoi(Item.substr(0, Colon)), std::stoi(Item.substr(Colon + 1))});
    }
    return Nodes;
}

TRequestOptions::TRequestOptions(const TOptions &Options)
    : User(Options.Text("user", "SYSDBA")), Password(Options.Text("password")),
      Nodes(ParseNodes(Options.Text("nodes", "99:0,18:1,17:3,30:10,20:50,31:200"))),
      K(static_cast<int>(Options.Number("requests", 20))), Rounds(static_cast<int>(Options.Number("rounds", 50)))
{
}

TFloorWorker::TFloorWorker(TFloorConnection &Floor, THostReplies &Replies, std::unique_ptr<TFloorWake> Wake)
    : FFloor(Floor), FReplies(Replies), FWake(std::move(Wake))
{
    // Started in the body, when all members exist, since Run uses them at once.
    FThread = std::thread([this] { Run(); });
}

TFloorWorker::~TFloorWorker()
{
    // The flag is set before the wake. The other way round, the worker could take the wake for a
    // request and run the last one again.
    FStop.store(true);
    FWake->Post();
    FThread.join();
}

// There is room for one request, so the host must have the replies to one before it posts the
// next. The wake follows the release of the lock, so the worker doesn't wake just to block on it.
void TFloorWorker::Post(const TNode &Node, uintptr_t Sender, TAppendLine Append, const std::string &LogFile)
{
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FNode = Node;
        FSender = Sender;
        FAppend = Append;
        FLogFile = LogFile;
        // Otherwise RowsRead could report the failure of an earlier request.
        FError.clear();
    }
    FWake->Post();
}

std::size_t TFloorWorker::RowsRead()
{
    // The worker takes this lock after it has filled FRows and before it replies, so a host that
    // has been woken sees the finished rows here.
    std::lock_guard<std::mutex> Guard(FLock);
    if (!FError.empty())
        throw std::runtime_error(FError);
    return FRows.size();
}

void TFloorWorker::Run()
{
    while (!FStop.load()) {
        // Going back to the loop's condition covers both a wait that gave up and a stop.
        if (!FWake->Wait() || FStop.load())
            continue;
        TNode Node;
        uintptr_t Sender;
        TAppendLine Append;
        std::string LogFile;
        {
            // The request is copied so that the lock isn't held during the database calls.
            std::lock_guard<std::mutex> Guard(FLock);
            Node = FNode;
            Sender = FSender;
            Append = FAppend;
            LogFile = FLogFile;
        }
        std::string Error;
        // An exception leaving the thread function would end the program, so its text is kept for
        // RowsRead to throw on the host's thread.
        try {
            // The lines of the module's log, of the same bytes.
            if (Append != nullptr)
                Append(LogFile, "12:00:00.000 MSG: Node=" + std::to_string(Node.Node) + "\r\n");
            FFloor.Request(Node.Node, FRows);
            if (Append != nullptr)
                Append(LogFile, "12:00:00.000 <       0> DBGetKELMListByCallNode(Node=" + std::to_string(Node.Node) +
                                    "):: Count=" + std::to_string(FRows.size()) + "\r\n");
        } catch (const std::exception &Failure) {
            Error = Failure.what();
        }
        {
            // Stored before the first reply, because the last one wakes the host, which then asks
            // for it.
            std::lock_guard<std::mutex> Guard(FLock);
            FError = Error;
        }
        // One reply per row, the echo when there is none; on a failure as
        // many as the host waits for, so that it wakes.
        const std::size_t Replies = Error.empty() ? std::max<std::size_t>(FRows.size(), 1)
                                                  : static_cast<std::size_t>(std::max(Node.Rows, 1));
        // 10 rows make 10 replies and no rows make 1, the same rule by which the host sets its
        // expected count.
        for (std::size_t I = 0; I < Replies; ++I)
            FReplies.Reply(Sender);
    }
}

// The worker thread already runs when the body starts, but it stays idle until the first Post.
TRequestRun::TRequestRun(const std::string &Name, const std::string &Folder, const std::string &FileName,
                         const std::string &ModulePath, const std::string &Database, const std::string &User,
                         const std::string &Password, std::unique_ptr<TFloorWake> Wake)
    : FName(Name), FModule(Folder, FileName, ModulePath), FFloor(Database, User, Password, RequestCharset),
      FWorker(FFloor, FFloorReplies, std::move(Wake))
{
    FModule.WriteSettings(DBSettings(Database, User, Password, 1200000));
    // Old log files go before the module starts, so that FloorLog later finds those of this run.
    RemoveLogFiles(ProgramDir(), FModule.FileName());
    FModule.Init(&THostReplies::Callback, FModuleReplies.UserValue());
}

TRequestRun::~TRequestRun()
{
    // The module is finalized before its log files are removed. The members are then destroyed in
    // reverse order: FWorker joins its thread before the connection and the reply counters it uses
    // go.
    FModule.Finalize();
    RemoveLogFiles(ProgramDir(), FModule.FileName());
    if (!FFloorLog.empty())
        std::remove(FFloorLog.c_str());
}

std::vector<double> TRequestRun::Batch(int Side, const TNode &Node, int K)
{
    std::vector<double> Latency;
    for (int I = 0; I < K; ++I)
        Latency.push_back(Request(Side, Node));
    return Latency;
}

// With FSender at 100 and K at 20, the senders 101 to 120 are used and only replies to 120 are
// counted. The time covers the whole batch as long as the module answers in order. K must be at
// least 1, or nothing is sent and the wait times out.
double TRequestRun::ModulePipelined(const TNode &Node, int K)
{
    const std::string Text = RequestText(Node.Node);
    // Replies are counted by the sender of the last request only.
    const uintptr_t First = FSender + 1;
    FSender += static_cast<uintptr_t>(K);
    FModuleReplies.Expect(FSender, std::max(Node.Rows, 1));
    const int64_t Start = NowNs();
    for (uintptr_t Sender = First; Sender <= FSender; ++Sender)
        FModule.Command(Sender, Text);
    if (!FModuleReplies.Wait(ReplyTimeout * 4))
        throw std::runtime_error(FName + ": pipelined requests not answered");
    const int64_t End = NowNs();
    FModuleReplies.ForgetUnexpected(); // replies to the earlier requests of the batch
    return static_cast<double>(End - Start);
}

double TRequestRun::ModuleRequest(const TNode &Node)
{
    const std::string Text = RequestText(Node.Node);
    const uintptr_t Sender = ++FSender;
    // Set before the command is sent, as the reply may arrive on another thread before Command
    // returns. A node without rows still gets one reply, the echo.
    FModuleReplies.Expect(Sender, std::max(Node.Rows, 1));
    const int64_t Start = NowNs();
    FModule.Command(Sender, Text);
    const bool Complete = FModuleReplies.Wait(ReplyTimeout);
    // Read right after the wait, so that the checks below don't count as latency.
    const int64_t End = NowNs();
    const THostReplies::TState State = FModuleReplies.State();
    if (!Complete)
        throw std::runtime_error(FName + ": no complete answer to Node=" + std::to_string(Node.Node) + " (" +
                                 std::to_string(State.Received) + " of " + std::to_string(State.Expected) +
                                 " replies)" + ModuleFailureDetail());
    // Catches the surplus replies that have come by now; one that arrives later carries an old
    // sender number.
    if (State.Unexpected)
        throw std::runtime_error(FName + ": more replies than rows for Node=" + std::to_string(Node.Node));
    return static_cast<double>(End - Start);
}

// No other thread takes part, so the difference to WorkerRequest is the cost of handing the
// request over and being woken.
double TRequestRun::FloorRequest(const TNode &Node)
{
    const int64_t Start = NowNs();
    FFloor.Request(Node.Node, FRows);
    const int64_t End = NowNs();
    CheckRows(FRows.size(), Node);
    return static_cast<double>(End - Start);
}

double TRequestRun::WorkerRequest(const TNode &Node, TAppendLine Append)
{
    const uintptr_t Sender = ++FSender;
    FFloorReplies.Expect(Sender, std::max(Node.Rows, 1));
    const int64_t Start = NowNs();
    // The first call of FloorLog searches for the module's log inside the timed stretch. WarmUp
    // takes that cost for the sides it runs, and later calls return the kept name.
    FWorker.Post(Node, Sender, Append, Append != nullptr ? FloorLog() : std::string());
    if (!FFloorReplies.Wait(ReplyTimeout))
        throw std::runtime_error(FName + ": the floor worker did not answer");
    const int64_t End = NowNs();
    // The worker also sends its replies when it fails, so a completed wait doesn't prove success;
    // RowsRead throws the failure.
    CheckRows(FWorker.RowsRead(), Node);
    return static_cast<double>(End - Start);
}

std::string TRequestRun::ModuleFailureDetail() const
{
    return std::string();
}

// A floor that reads another number of rows does different work, and its time would not compare
// with the module's.
void TRequestRun::CheckRows(std::size_t Read, const TNode &Node) const
{
    if (static_cast<int>(Read) != Node.Rows)
        throw std::runtime_error(FName + ": the floor read " + std::to_string(Read) + " rows for Node=" +
                                 std::to_string(Node.Node) + ", expected " + std::to_string(Node.Rows));
}

const std::string &TRequestRun::FloorLog()
{
    if (FFloorLog.empty()) {
        const std::vector<std::string> Files = LogFiles(ProgramDir(), FModule.FileName());
        if (Files.empty())
            throw std::runtime_error(FName + ": the module has no log file yet");
        // Placed in the folder of the module's log, so both write to the same file system. The
        // name is kept for the whole run, even if the module goes on to another file.
        FFloorLog =
            (std::filesystem::path(Files.back()).parent_path() / ("floor_requests_" + FName + ".log")).string();
    }
    return FFloorLog;
}

std::vector<TSummary> SummariesOf(const TSideSeries &Series)
{
    std::vector<TSummary> Summaries;
    for (const TSeries &Side : Series) {
        // Summarize sorts in place, so it gets a copy and the series keeps the order of
        // measurement.
        std::vector<double> Sample = Side.Latency;
        Summaries.push_back(Summarize(Sample));
    }
    return Summaries;
}

// The sides run in the order given. The module must come before a floor that appends to a log,
// because FloorLog throws until the module has a log file. The latencies are dropped.
void WarmUp(TRequestRun &Run, const std::vector<TNode> &Nodes, const std::vector<int> &Sides)
{
    for (const TNode &Node : Nodes)
        for (int I = 0; I < WarmUpRequests; ++I)
            for (const int Side : Sides)
                Run.Request(Side, Node);
}

// Each round visits every node and each node every side, so a slow spell of the machine spreads
// over the sides instead of hitting one. Figures must already hold an entry for every node and
// side; nothing is added here.
void MeasureRounds(const std::string &Name, const std::vector<TNode> &Nodes, int Rounds,
                   const std::function<std::vector<int>()> &Sides, const TBatchOf &BatchOf,
                   std::vector<TSideSeries> &Figures)
{
    // The seed takes only the length of Name, so a repeated run draws the same orders, and so do
    // two names of equal length.
    std::mt19937 Random(20240613u + static_cast<unsigned>(Name.size()));
    for (int Round = 0; Round < Rounds; ++Round) {
        for (std::size_t N = 0; N < Nodes.size(); ++N) {
            std::vector<int> Order = Sides();
            std::shuffle(Order.begin(), Order.end(), Random);
            for (const int Side : Order) {
                const int64_t Start = NowNs();
                const std::optional<std::vector<double>> Batch = BatchOf(Side, Nodes[N]);
                // A side left out gets no round median. RatioOf pairs the medians by position, so
                // a side should be left out of all rounds or of none.
                if (!Batch)
                    continue;
                TSeries &Series = Figures[N][static_cast<std::size_t>(Side)];
                // Wall time around the whole batch, with whatever BatchOf does between requests.
                // The rate in WriteSeries comes from this, not from the sum of the latencies.
                Series.BatchNs += static_cast<double>(NowNs() - Start);
                Series.Requests += static_cast<int>(Batch->size());
                Series.Latency.insert(Series.Latency.end(), Batch->begin(), Batch->end());
                Series.RoundMedian.push_back(Median(*Batch));
            }
        }
    }
}

void WriteSeries(TJsonWriter &Json, std::string_view Key, const TSeries &Series, bool Spread)
{
    std::vector<double> Sample = Series.Latency;
    const TSummary S = Summarize(Sample);
    Json.BeginObject(Key)
        .Value("requests", Series.Requests)
        .Value("median_us", S.Median / 1e3)
        .Value("p99_us", S.P99 / 1e3)
        .Value("mean_us", S.Mean / 1e3);
    // 1000 requests in batches of 2e9 ns together give 500 per second. A side without any batch
    // gets 0 instead of a division by zero.
    if (Spread)
        Json.Value("min_us", S.Min / 1e3)
            .Value("max_us", S.Max / 1e3)
            .Value("per_s", Series.BatchNs > 0 ? Series.Requests * 1e9 / Series.BatchNs : 0.0);
    Json.EndObject();
}

// The floor is the divisor: medians of 300 us for the module and 200 us for the floor give 1.5,
// the module taking half as long again.
TRatio RatioOf(const TSeries &ModuleSeries, const TSeries &Floor)
{
    std::vector<double> M = ModuleSeries.Latency;
    std::vector<double> F = Floor.Latency;
    const TSummary MS = Summarize(M);
    const TSummary FS = Summarize(F);
    std::vector<double> Rounds;
    // Dividing round by round compares batches measured close together, so the spread shows how
    // steady the ratio is. Rounds that only one of the two has are ignored.
    for (std::size_t I = 0; I < std::min(ModuleSeries.RoundMedian.size(), Floor.RoundMedian.size()); ++I)
        Rounds.push_back(ModuleSeries.RoundMedian[I] / Floor.RoundMedian[I]);
    const TSummary RS = Summarize(Rounds);
    return {MS.Median / FS.Median, MS.P99 / FS.P99, RS.Min, RS.Median, RS.Max};
}

void WriteRatio(TJsonWriter &Json, std::string_view Key, const TRatio &Ratio)
{
    Json.BeginObject(Key)
        .Value("median", Ratio.Median)
        .Value("p99", Ratio.P99)
        .Value("round_min", Ratio.RoundMin)
        .Value("round_median", Ratio.RoundMedian)
        .Value("round_max", Ratio.RoundMax)
        .EndObject();
}

// Sides are indexes into Summary and set the order of the cells. A median of 123456 ns is printed
// as 123.5.
std::string LatencyCells(const std::vector<TSummary> &Summary, std::initializer_list<int> Sides)
{
    std::string Cells;
    for (const int Side : Sides) {
        const TSummary &S = Summary[static_cast<std::size_t>(Side)];
        char Cell[64];
        std::snprintf(Cell, sizeof Cell, " | %8.1f %8.1f", S.Median / 1e3, S.P99 / 1e3);
        Cells += Cell;
    }
    return Cells;
}

std::string RatioCells(const TRatio &Ratio, int Width)
{
    char Cells[128];
    // Each * takes the Width before its value: with 7, a ratio of 1.5 becomes 1.500 after two
    // blanks.
    std::snprintf(Cells, sizeof Cells, "%*.3f %*.3f %5.2f/%5.2f/%5.2f", Width, Ratio.Median, Width, Ratio.P99,
                  Ratio.RoundMin, Ratio.RoundMedian, Ratio.RoundMax);
    return Cells;
}

void ReportNodes(TJsonWriter &Json, const std::vector<TNode> &Nodes, const std::vector<TSideSeries> &Figures,
                 int ModuleSide,
                 const std::function<void(std::size_t N, const TSideSeries &Series, const TNodeFigures &Node)> &Row)
{
    for (std::size_t N = 0; N < Nodes.size(); ++N) {
        const TSideSeries &Series = Figures[N];
        TNodeFigures Node{SummariesOf(Series), {}};
        // The module is compared with itself too, so that ToModule has an entry for every side and
        // keeps the same index as Summary.
        for (const TSeries &Side : Series)
            Node.ToModule.push_back(RatioOf(Series[static_cast<std::size_t>(ModuleSide)], Side));
        Json.BeginObject().Value("node", Nodes[N].Node).Value("rows", Nodes[N].Rows);
        // The node's object is still open, so Row can add to it, but it must close whatever it
        // opens itself or the EndObject below ends the wrong one.
        Row(N, Series, Node);
        Json.EndObject();
    }
}

} // namespace kelm::bench
