// Setup requests as the host sees them: from the host's call of
// Command_Plugin until its waiting thread has been woken with the last reply
// (or the echo), on the embedded engine and on a loopback server, against
// three floors measured in the same run:
//   (a) "floor": the client calls a request needs on an open connection
//       (TFloorConnection), on the host's thread;
//   (b) "worker": the same calls on a thread of their own that the host wakes
//       with a semaphore and that wakes the host with its replies, as the
//       module's queue and worker do: the limit of the design;
//   (c) "worker+log": (b) plus the two log lines a request writes ("MSG:" and
//       "Count="), each appended by open, append, close to a file in the
//       module log's folder.
// Module and floors take turns in many short rounds, in an order drawn anew
// for every round and node, so that a drift of the machine falls on all of
// them; the spread of the per-round ratio of the medians is reported.
//
// On the server, the node-firebird peer (bench/peer/peer.js --serve, started
// by this program when --peer-script is given) takes its turns too.
//
//   bench_requests [--embedded DBFILE] [--server DBFILE] --user U --password P
//                  [--nodes NODE:ROWS,...] [--requests K] [--rounds R]
//                  [--only module|floor] [--peer-script PEER.JS --peer-port PORT
//                  --peer-database PATH] [--out FILE]
//
// K requests per side, node and round. DBFILE is the database as the
// module's DBFile names it (a path for the embedded engine,
// inet://127.0.0.1:PORT/path for the server). Every node must have exactly
// ROWS rows; a differing count stops the program.
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FbClientApi.h"
#include "HostReplies.h"
#include "support/ChildProcess.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr auto ReplyTimeout = std::chrono::seconds(30);
constexpr int WarmUpRequests = 20;
constexpr std::string_view Charset = "WIN1251";

struct TNode {
    int32_t Node;
    int Rows;
};

std::string RequestText(int32_t Node)
{
    return "\x01Node=" + std::to_string(Node);
}

// Appends Line to File by open, append, close, as the module log does.
void AppendLine(const std::string &File, const std::string &Line)
{
    const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Fd < 0)
        throw std::runtime_error("cannot open " + File + ": " + std::strerror(errno));
    const ssize_t Written = ::write(Fd, Line.data(), Line.size());
    ::close(Fd);
    if (Written != static_cast<ssize_t>(Line.size()))
        throw std::runtime_error("cannot write " + File);
}

// A thread that answers one floor request at a time for the host thread: it
// is woken by a semaphore, makes the floor calls (with the two log lines
// around them when it has a log file) and hands each row to the host's
// THostReplies, as the module's worker hands each reply to the callback.
class TFloorWorker {
public:
    TFloorWorker(TFloorConnection &Floor, THostReplies &Replies) : FFloor(Floor), FReplies(Replies)
    {
        sem_init(&FWake, 0, 0);
        FThread = std::thread([this] { Run(); });
    }
    ~TFloorWorker()
    {
        FStop.store(true);
        sem_post(&FWake);
        FThread.join();
        sem_destroy(&FWake);
    }
    TFloorWorker(const TFloorWorker &) = delete;
    TFloorWorker &operator=(const TFloorWorker &) = delete;

    // Hands Node to the worker; with LogFile not empty it writes the two
    // lines of a request to it. The host then waits on its THostReplies,
    // which expects the request's replies under Sender.
    void Post(const TNode &Node, uintptr_t Sender, const std::string &LogFile)
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FNode = Node;
            FSender = Sender;
            FLogFile = LogFile;
            FError.clear();
        }
        sem_post(&FWake);
    }
    // After the host has been woken: the rows read and the failure, if any.
    std::size_t RowsRead()
    {
        std::lock_guard<std::mutex> Guard(FLock);
        if (!FError.empty())
            throw std::runtime_error(FError);
        return FRows.size();
    }

private:
    void Run()
    {
        while (!FStop.load()) {
            timespec Deadline{};
            clock_gettime(CLOCK_MONOTONIC, &Deadline);
            Deadline.tv_sec += 1;
            if (sem_clockwait(&FWake, CLOCK_MONOTONIC, &Deadline) != 0 || FStop.load())
                continue;
            TNode Node;
            uintptr_t Sender;
            std::string LogFile;
            {
                std::lock_guard<std::mutex> Guard(FLock);
                Node = FNode;
                Sender = FSender;
                LogFile = FLogFile;
            }
            std::string Error;
            try {
                // The lines of the module's log, of the same bytes.
                if (!LogFile.empty())
                    AppendLine(LogFile, "12:00:00.000 MSG: Node=" + std::to_string(Node.Node) + "\r\n");
                FFloor.Request(Node.Node, FRows);
                if (!LogFile.empty())
                    AppendLine(LogFile, "12:00:00.000 <       0> DBGetKELMListByCallNode(Node=" +
                                            std::to_string(Node.Node) + "):: Count=" + std::to_string(FRows.size()) +
                                            "\r\n");
            } catch (const std::exception &Failure) {
                Error = Failure.what();
            }
            {
                std::lock_guard<std::mutex> Guard(FLock);
                FError = Error;
            }
            // One reply per row, the echo when there is none; on a failure
            // as many as the host waits for, so that it wakes.
            const std::size_t Replies = Error.empty() ? std::max<std::size_t>(FRows.size(), 1)
                                                      : static_cast<std::size_t>(std::max(Node.Rows, 1));
            for (std::size_t I = 0; I < Replies; ++I)
                FReplies.Reply(Sender);
        }
    }

    TFloorConnection &FFloor;
    THostReplies &FReplies;
    sem_t FWake;
    std::atomic<bool> FStop{false};
    std::mutex FLock; // guards the fields below
    TNode FNode{0, 0};
    uintptr_t FSender = 0;
    std::string FLogFile;
    std::string FError;
    std::vector<TFloorEntry> FRows; // written by the worker between a wake and its replies
    std::thread FThread;
};

// The sides that take turns. The peer runs on the server only.
enum TSide { Module, Floor, Worker, WorkerLog, Peer, SideCount };
constexpr const char *SideKeys[SideCount] = {"module", "floor", "floor_worker", "floor_worker_log", "peer"};

class TEngineRun {
public:
    TEngineRun(const std::string &Name, const std::string &Database, const std::string &User,
               const std::string &Password)
        : FName(Name), FModule(ProgramDir() + "work/requests/", "KELMSetup_req_" + Name + ".so"),
          FFloor(Database, User, Password, std::string(Charset)), FWorker(FFloor, FFloorReplies)
    {
        FModule.WriteSettings(DBSettings(Database, User, Password, 1200000));
        RemoveLogFiles(ProgramDir(), FModule.FileName());
        FModule.Init(&THostReplies::Callback, FModuleReplies.UserValue());
    }
    ~TEngineRun()
    {
        FModule.Finalize();
        RemoveLogFiles(ProgramDir(), FModule.FileName());
        if (!FFloorLog.empty())
            std::remove(FFloorLog.c_str());
    }
    TEngineRun(const TEngineRun &) = delete;
    TEngineRun &operator=(const TEngineRun &) = delete;

    // One request of Side (not the peer); its latency in nanoseconds as the
    // host sees it.
    double Request(TSide Side, const TNode &Node)
    {
        switch (Side) {
        case Module:
            return ModuleRequest(Node);
        case Floor: {
            const int64_t Start = NowNs();
            FFloor.Request(Node.Node, FRows);
            const int64_t End = NowNs();
            CheckRows(FRows.size(), Node);
            return static_cast<double>(End - Start);
        }
        default:
            return WorkerRequest(Node, Side == WorkerLog);
        }
    }

    // K requests queued at once; the time until the host has the last reply
    // of the last.
    double ModulePipelined(const TNode &Node, int K)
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

    const std::string &Name() const { return FName; }

private:
    double ModuleRequest(const TNode &Node)
    {
        const std::string Text = RequestText(Node.Node);
        const uintptr_t Sender = ++FSender;
        FModuleReplies.Expect(Sender, std::max(Node.Rows, 1));
        const int64_t Start = NowNs();
        FModule.Command(Sender, Text);
        const bool Complete = FModuleReplies.Wait(ReplyTimeout);
        const int64_t End = NowNs();
        const THostReplies::TState State = FModuleReplies.State();
        if (!Complete)
            throw std::runtime_error(FName + ": no complete answer to Node=" + std::to_string(Node.Node) + " (" +
                                     std::to_string(State.Received) + " of " + std::to_string(State.Expected) +
                                     " replies)");
        if (State.Unexpected)
            throw std::runtime_error(FName + ": more replies than rows for Node=" + std::to_string(Node.Node));
        return static_cast<double>(End - Start);
    }

    double WorkerRequest(const TNode &Node, bool WithLog)
    {
        const uintptr_t Sender = ++FSender;
        FFloorReplies.Expect(Sender, std::max(Node.Rows, 1));
        const int64_t Start = NowNs();
        FWorker.Post(Node, Sender, WithLog ? FloorLog() : std::string());
        if (!FFloorReplies.Wait(ReplyTimeout))
            throw std::runtime_error(FName + ": the floor worker did not answer");
        const int64_t End = NowNs();
        CheckRows(FWorker.RowsRead(), Node);
        return static_cast<double>(End - Start);
    }

    void CheckRows(std::size_t Read, const TNode &Node) const
    {
        if (static_cast<int>(Read) != Node.Rows)
            throw std::runtime_error(FName + ": the floor read " + std::to_string(Read) + " rows for Node=" +
                                     std::to_string(Node.Node) + ", expected " + std::to_string(Node.Rows));
    }

    // The floor's log file, beside the module's log file of this hour (found
    // after the module's first request).
    const std::string &FloorLog()
    {
        if (FFloorLog.empty()) {
            const std::vector<std::string> Files = LogFiles(ProgramDir(), FModule.FileName());
            if (Files.empty())
                throw std::runtime_error(FName + ": the module has no log file yet");
            FFloorLog = std::filesystem::path(Files.back()).parent_path().string() + "/floor_requests_" + FName +
                        ".log";
        }
        return FFloorLog;
    }

    std::string FName;
    THostReplies FModuleReplies; // outlive the module and the worker, which call them
    THostReplies FFloorReplies;
    THostedModule FModule;
    TFloorConnection FFloor;
    TFloorWorker FWorker;
    std::vector<TFloorEntry> FRows;
    std::string FFloorLog;
    uintptr_t FSender = 0;
};

// The peer program, answering batches of requests on its own kept
// connection.
class TPeer {
public:
    // A peer that has not attached within StartTimeoutMs is ended and
    // started again, up to StartAttempts times.
    TPeer(const TOptions &Options, const std::string &User, const std::string &Password)
    {
        const std::vector<std::string> Argv{"/usr/bin/env", "node", Options.Text("peer-script"), "--serve",
                                            "--host", "127.0.0.1", "--port", Options.Text("peer-port"),
                                            "--database", Options.Text("peer-database"), "--user", User,
                                            "--password", Password};
        for (int Attempt = 0; Attempt < StartAttempts && !FProcess; ++Attempt) {
            auto Process = std::make_unique<TChildProcess>(Argv, TChildProcess::TOptions{});
            const std::optional<std::string> Line = Process->ReadLine(std::chrono::milliseconds(StartTimeoutMs));
            if (Line && Line->rfind("ready", 0) == 0) {
                FDescription = Line->size() > 6 ? Line->substr(6) : "node-firebird";
                FProcess = std::move(Process);
            } else {
                std::fprintf(stderr, "bench_requests: the peer did not attach in time (attempt %d)\n", Attempt + 1);
            }
        }
        if (!FProcess)
            throw std::runtime_error("the peer did not start");
    }
    ~TPeer()
    {
        FProcess->Write("quit\n");
        FProcess->CloseInput();
        FProcess->Wait(std::chrono::seconds(10));
    }
    TPeer(const TPeer &) = delete;
    TPeer &operator=(const TPeer &) = delete;

    // K requests for Node one after the other; their latencies (ns).
    std::vector<double> Batch(const TNode &Node, int K)
    {
        FProcess->Write("batch " + std::to_string(Node.Node) + " " + std::to_string(Node.Rows) + " " +
                        std::to_string(K) + "\n");
        const std::optional<std::string> Line = FProcess->ReadLine(std::chrono::milliseconds(BatchTimeoutMs));
        if (!Line || Line->rfind("latency", 0) != 0)
            throw std::runtime_error("the peer did not answer a batch");
        std::istringstream Fields(Line->substr(7));
        std::vector<double> Latency;
        double Value;
        while (Fields >> Value)
            Latency.push_back(Value);
        if (static_cast<int>(Latency.size()) != K)
            throw std::runtime_error("the peer answered " + std::to_string(Latency.size()) + " of " +
                                     std::to_string(K) + " requests");
        return Latency;
    }

    const std::string &Description() const { return FDescription; }

private:
    static constexpr int StartAttempts = 3;
    static constexpr int StartTimeoutMs = 20000;
    static constexpr int BatchTimeoutMs = 120000;

    std::unique_ptr<TChildProcess> FProcess;
    std::string FDescription;
};

struct TSeries {
    std::vector<double> Latency;     // ns, every request
    std::vector<double> RoundMedian; // ns, the median of each round's batch
    double BatchNs = 0;              // wall time of all batches
    int Requests = 0;
};

// The figures of one engine: per node, a series per side.
struct TEngineFigures {
    std::vector<std::array<TSeries, SideCount>> Nodes;
    std::vector<double> Pipelined; // requests per second, queued all at once
};

void WriteSeries(TJsonWriter &Json, std::string_view Key, const TSeries &Series)
{
    std::vector<double> Sample = Series.Latency;
    const TSummary S = Summarize(Sample);
    Json.BeginObject(Key)
        .Value("requests", Series.Requests)
        .Value("median_us", S.Median / 1e3)
        .Value("p99_us", S.P99 / 1e3)
        .Value("mean_us", S.Mean / 1e3)
        .Value("min_us", S.Min / 1e3)
        .Value("max_us", S.Max / 1e3)
        .Value("per_s", Series.BatchNs > 0 ? Series.Requests * 1e9 / Series.BatchNs : 0.0)
        .EndObject();
}

// The module against one floor: the ratios of the medians and of the 99th
// percentiles over all requests, and the spread of the per-round ratio.
struct TRatio {
    double Median = 0, P99 = 0;
    double RoundMin = 0, RoundMedian = 0, RoundMax = 0;
};

TRatio RatioOf(const TSeries &Module, const TSeries &Floor)
{
    std::vector<double> M = Module.Latency;
    std::vector<double> F = Floor.Latency;
    const TSummary MS = Summarize(M);
    const TSummary FS = Summarize(F);
    std::vector<double> Rounds;
    for (std::size_t I = 0; I < std::min(Module.RoundMedian.size(), Floor.RoundMedian.size()); ++I)
        Rounds.push_back(Module.RoundMedian[I] / Floor.RoundMedian[I]);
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

// A few requests of every node on each side, so that the connections, the
// caches and the log files exist before anything is measured. Returns false
// when the peer failed (it is left out from there on).
bool WarmUp(TEngineRun &Run, const std::vector<TNode> &Nodes, const std::vector<TSide> &Sides, TPeer *Peer)
{
    for (const TNode &Node : Nodes)
        for (int I = 0; I < WarmUpRequests; ++I)
            for (const TSide Side : Sides)
                Run.Request(Side, Node);
    try {
        for (const TNode &Node : Nodes)
            if (Peer != nullptr)
                Peer->Batch(Node, WarmUpRequests);
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_requests: the peer is left out: %s\n", Error.what());
        return false;
    }
    return true;
}

// Rounds of one batch of K requests per node and side, the sides in an order
// drawn anew for every round and node. A peer that fails is left out from
// there on (Peer is set to null).
void MeasureRounds(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds,
                   const std::vector<TSide> &Sides, TPeer *&Peer, TEngineFigures &Figures)
{
    std::mt19937 Random(20240613u + static_cast<unsigned>(Run.Name().size()));
    for (int Round = 0; Round < Rounds; ++Round) {
        for (std::size_t N = 0; N < Nodes.size(); ++N) {
            std::vector<TSide> Order = Sides;
            if (Peer != nullptr)
                Order.push_back(TSide::Peer);
            std::shuffle(Order.begin(), Order.end(), Random);
            for (const TSide Side : Order) {
                TSeries &Series = Figures.Nodes[N][Side];
                std::vector<double> Batch;
                const int64_t Start = NowNs();
                if (Side == TSide::Peer) {
                    if (Peer == nullptr)
                        continue;
                    try {
                        Batch = Peer->Batch(Nodes[N], K);
                    } catch (const std::exception &Error) {
                        std::fprintf(stderr, "bench_requests: the peer is left out: %s\n", Error.what());
                        Peer = nullptr;
                        continue;
                    }
                } else {
                    for (int I = 0; I < K; ++I)
                        Batch.push_back(Run.Request(Side, Nodes[N]));
                }
                Series.BatchNs += static_cast<double>(NowNs() - Start);
                Series.Requests += K;
                Series.Latency.insert(Series.Latency.end(), Batch.begin(), Batch.end());
                Series.RoundMedian.push_back(Median(Batch));
            }
        }
    }
}

// Prints the engine's table and adds its object to Json.
void ReportEngine(const TEngineRun &Run, const std::vector<TNode> &Nodes, const TEngineFigures &Figures,
                  const TPeer *Peer, TJsonWriter &Json)
{
    Json.BeginObject().Value("engine", Run.Name());
    if (Peer != nullptr)
        Json.Value("peer", Peer->Description());
    Json.BeginArray("nodes");
    std::printf("%s (microseconds as the host sees them; x: module / floor, p50 and p99; rounds: min/median/max of "
                "the per-round p50 ratio):\n",
                Run.Name().c_str());
    std::printf("  %5s | %8s %8s | %8s %8s | %8s %8s | %8s %8s | %5s %5s %17s | %5s %5s | %5s | %8s\n", "rows",
                "module", "p99", "floor a", "p99", "b", "p99", "c", "p99", "x c", "p99", "rounds x c", "x b", "p99",
                "x a", "queued/s");
    for (std::size_t N = 0; N < Nodes.size(); ++N) {
        const auto &Series = Figures.Nodes[N];
        std::array<TSummary, SideCount> S;
        for (int Side = 0; Side < SideCount; ++Side) {
            std::vector<double> Sample = Series[Side].Latency;
            S[Side] = Summarize(Sample);
        }
        const TRatio ToFloor = RatioOf(Series[Module], Series[Floor]);
        const TRatio ToWorker = RatioOf(Series[Module], Series[Worker]);
        const TRatio ToWorkerLog = RatioOf(Series[Module], Series[WorkerLog]);
        std::printf("  %5d | %8.1f %8.1f | %8.1f %8.1f | %8.1f %8.1f | %8.1f %8.1f | %5.3f %5.3f %5.2f/%5.2f/%5.2f | "
                    "%5.3f %5.3f | %5.3f | %8.0f\n",
                    Nodes[N].Rows, S[Module].Median / 1e3, S[Module].P99 / 1e3, S[Floor].Median / 1e3,
                    S[Floor].P99 / 1e3, S[Worker].Median / 1e3, S[Worker].P99 / 1e3, S[WorkerLog].Median / 1e3,
                    S[WorkerLog].P99 / 1e3, ToWorkerLog.Median, ToWorkerLog.P99, ToWorkerLog.RoundMin,
                    ToWorkerLog.RoundMedian, ToWorkerLog.RoundMax, ToWorker.Median, ToWorker.P99, ToFloor.Median,
                    Figures.Pipelined[N]);
        Json.BeginObject().Value("node", Nodes[N].Node).Value("rows", Nodes[N].Rows);
        for (int Side = 0; Side < SideCount; ++Side)
            if (!Series[Side].Latency.empty())
                WriteSeries(Json, SideKeys[Side], Series[Side]);
        WriteRatio(Json, "vs_floor", ToFloor);
        WriteRatio(Json, "vs_floor_worker", ToWorker);
        WriteRatio(Json, "vs_floor_worker_log", ToWorkerLog);
        if (Peer != nullptr && !Series[TSide::Peer].Latency.empty()) {
            const TRatio ToPeer = RatioOf(Series[Module], Series[TSide::Peer]);
            WriteRatio(Json, "vs_peer", ToPeer);
            std::printf("  %5s   peer p50 %.1f us p99 %.1f us, module/peer p50 %.3f\n", "",
                        S[TSide::Peer].Median / 1e3, S[TSide::Peer].P99 / 1e3, ToPeer.Median);
        }
        Json.Value("module_queued_per_s", Figures.Pipelined[N]).EndObject();
    }
    Json.EndArray().EndObject();
    std::fflush(stdout);
}

// Warm-up, the rounds, the queued run, the report. Only: "module" or
// "floor" runs that side (the floors) alone, for profiling, and reports
// nothing.
void RunEngine(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, const std::string &Only,
               TPeer *Peer, TJsonWriter &Json)
{
    std::vector<TSide> Sides;
    if (Only != "floor")
        Sides.push_back(Module);
    if (Only != "module")
        Sides.insert(Sides.end(), {Floor, Worker, WorkerLog});
    if (!Only.empty())
        Peer = nullptr;
    if (!WarmUp(Run, Nodes, Sides, Peer))
        Peer = nullptr;
    TEngineFigures Figures{std::vector<std::array<TSeries, SideCount>>(Nodes.size()),
                           std::vector<double>(Nodes.size(), 0.0)};
    MeasureRounds(Run, Nodes, K, Rounds, Sides, Peer, Figures);
    if (!Only.empty())
        return;
    for (std::size_t N = 0; N < Nodes.size(); ++N)
        Figures.Pipelined[N] = K * 1e9 / Run.ModulePipelined(Nodes[N], K);
    ReportEngine(Run, Nodes, Figures, Peer, Json);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const std::string User = Options.Text("user", "SYSDBA");
        const std::string Password = Options.Text("password");
        const std::vector<TNode> Nodes = ParseNodes(Options.Text("nodes", "99:0,18:1,17:3,30:10,20:50,31:200"));
        const int K = static_cast<int>(Options.Number("requests", 20));
        const int Rounds = static_cast<int>(Options.Number("rounds", 50));

        TJsonWriter Json;
        Json.BeginObject().Value("requests_per_batch", K).Value("rounds", Rounds).BeginArray("engines");
        for (const char *Engine : {"embedded", "server"}) {
            if (!Options.Has(Engine))
                continue;
            TEngineRun Run(Engine, Options.Text(Engine), User, Password);
            std::unique_ptr<TPeer> Peer;
            if (std::string(Engine) == "server" && Options.Has("peer-script")) {
                try {
                    Peer = std::make_unique<TPeer>(Options, User, Password);
                } catch (const std::exception &Error) {
                    std::fprintf(stderr, "bench_requests: the peer is left out: %s\n", Error.what());
                }
            }
            RunEngine(Run, Nodes, K, Rounds, Options.Text("only"), Peer.get(), Json);
        }
        Json.EndArray().EndObject();
        if (Options.Has("out"))
            Json.Save(Options.Text("out"));
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_requests: %s\n", Error.what());
        return 1;
    }
}
