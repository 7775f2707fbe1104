// Setup requests end to end, from the host's call of Command_Plugin to the
// last reply in its callback, on the embedded engine and on a loopback
// server, against the floor: a kept connection of the client library doing
// exactly what the module must do per request (TFloorConnection), in the same
// process and the same run. Module and floor take turns in batches, and the
// order of the turns alternates from round to round, so that a drift of the
// machine falls on both.
//
// On the server, the node-firebird peer (bench/peer/peer.js --serve, started
// by this program when --peer-script is given) takes its turns too.
//
// A third series, "floor on a worker", runs the same floor calls on a thread
// of their own that the host thread wakes with a semaphore and that wakes
// the host back, as the module's queue and worker do: what handing a request
// to another thread costs by itself, without the module.
//
//   bench_requests [--embedded DBFILE] [--server DBFILE] --user U --password P
//                  [--nodes NODE:ROWS,...] [--requests K] [--rounds R]
//                  [--only module|floor] [--peer-script PEER.JS --peer-port PORT
//                  --peer-database PATH] [--out FILE]
//
// DBFILE is the database as the module's DBFile names it (a path for the
// embedded engine, inet://127.0.0.1:PORT/path for the server). Every node
// must have exactly ROWS rows; a differing count stops the program.
#include <semaphore.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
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

// A thread that answers one floor request at a time for the host thread.
class TFloorWorker {
public:
    explicit TFloorWorker(TFloorConnection &Floor) : FFloor(Floor)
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

    // Latency from the hand-over to the end of the floor calls; Rows gets
    // the rows.
    double Request(int32_t Node, std::vector<TFloorEntry> &Rows)
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FNode = Node;
            FDone = false;
            FError.clear();
        }
        const int64_t Start = NowNs();
        sem_post(&FWake);
        std::unique_lock<std::mutex> Guard(FLock);
        if (!FDoneSignal.wait_for(Guard, ReplyTimeout, [this] { return FDone; }))
            throw std::runtime_error("the floor worker did not answer");
        if (!FError.empty())
            throw std::runtime_error(FError);
        Rows = FRows;
        return static_cast<double>(FEnd - Start);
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
            int32_t Node;
            {
                std::lock_guard<std::mutex> Guard(FLock);
                Node = FNode;
            }
            std::string Error;
            try {
                FFloor.Request(Node, FWorkerRows);
            } catch (const std::exception &Failure) {
                Error = Failure.what();
            }
            const int64_t End = NowNs();
            {
                std::lock_guard<std::mutex> Guard(FLock);
                FEnd = End;
                FRows = FWorkerRows;
                FError = Error;
                FDone = true;
            }
            FDoneSignal.notify_all();
        }
    }

    TFloorConnection &FFloor;
    sem_t FWake;
    std::atomic<bool> FStop{false};
    std::mutex FLock; // guards the fields below
    std::condition_variable FDoneSignal;
    int32_t FNode = 0;
    bool FDone = false;
    int64_t FEnd = 0;
    std::string FError;
    std::vector<TFloorEntry> FRows;
    std::vector<TFloorEntry> FWorkerRows; // worker thread only
    std::thread FThread;
};

class TEngineRun {
public:
    TEngineRun(const std::string &Name, const std::string &Database, const std::string &User,
               const std::string &Password)
        : FName(Name), FModule(ProgramDir() + "work/requests/", "KELMSetup_req_" + Name + ".so"),
          FFloor(Database, User, Password, std::string(Charset)), FWorker(FFloor)
    {
        FModule.WriteSettings(DBSettings(Database, User, Password, 1200000));
        RemoveLogFiles(ProgramDir(), FModule.FileName());
        FModule.Init(&THostReplies::Callback, FReplies.UserValue());
    }
    ~TEngineRun()
    {
        FModule.Finalize();
        RemoveLogFiles(ProgramDir(), FModule.FileName());
    }
    TEngineRun(const TEngineRun &) = delete;
    TEngineRun &operator=(const TEngineRun &) = delete;

    // One request through the module; its latency in nanoseconds.
    double ModuleRequest(const TNode &Node)
    {
        const std::string Text = RequestText(Node.Node);
        const uintptr_t Sender = ++FSender;
        FReplies.Expect(Sender, std::max(Node.Rows, 1));
        const int64_t Start = NowNs();
        FModule.Command(Sender, Text);
        const bool Complete = FReplies.Wait(ReplyTimeout);
        const THostReplies::TState State = FReplies.State();
        if (!Complete)
            throw std::runtime_error(FName + ": no complete answer to Node=" + std::to_string(Node.Node) + " (" +
                                     std::to_string(State.Received) + " of " + std::to_string(State.Expected) +
                                     " replies)");
        if (State.Unexpected)
            throw std::runtime_error(FName + ": more replies than rows for Node=" + std::to_string(Node.Node));
        return static_cast<double>(State.CompletedAt - Start);
    }

    double FloorRequest(const TNode &Node, bool OnWorker = false)
    {
        double Latency;
        if (OnWorker) {
            Latency = FWorker.Request(Node.Node, FRows);
        } else {
            const int64_t Start = NowNs();
            FFloor.Request(Node.Node, FRows);
            Latency = static_cast<double>(NowNs() - Start);
        }
        if (static_cast<int>(FRows.size()) != Node.Rows)
            throw std::runtime_error(FName + ": the floor read " + std::to_string(FRows.size()) +
                                     " rows for Node=" + std::to_string(Node.Node) + ", expected " +
                                     std::to_string(Node.Rows));
        return Latency;
    }

    // K requests queued at once; the time until the last reply of the last.
    double ModulePipelined(const TNode &Node, int K)
    {
        const std::string Text = RequestText(Node.Node);
        // Replies are counted by the sender of the last request only.
        const uintptr_t First = FSender + 1;
        FSender += static_cast<uintptr_t>(K);
        FReplies.Expect(FSender, std::max(Node.Rows, 1));
        const int64_t Start = NowNs();
        for (uintptr_t Sender = First; Sender <= FSender; ++Sender)
            FModule.Command(Sender, Text);
        if (!FReplies.Wait(ReplyTimeout * 4))
            throw std::runtime_error(FName + ": pipelined requests not answered");
        FReplies.ForgetUnexpected(); // replies to the earlier requests of the batch
        return static_cast<double>(FReplies.State().CompletedAt - Start);
    }

    const std::string &Name() const { return FName; }

private:
    std::string FName;
    THostReplies FReplies; // outlives the module, whose worker calls it
    THostedModule FModule;
    TFloorConnection FFloor;
    TFloorWorker FWorker;
    std::vector<TFloorEntry> FRows;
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
    std::vector<double> Latency; // ns
    double BatchNs = 0;          // wall time of all batches
    int Requests = 0;
};

void WriteSeries(TJsonWriter &Json, std::string_view Key, TSeries &Series)
{
    const TSummary S = Summarize(Series.Latency);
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

// The figures of one engine: per node, the series of each side.
struct TEngineFigures {
    std::vector<TSeries> Module, Floor, FloorWorker, Peer;
    std::vector<double> Pipelined; // requests per second, queued all at once
};

// A few requests of every node on each side, so that the connections, the
// caches and the log file exist before anything is measured. Returns false
// when the peer failed (it is left out from there on).
bool WarmUp(TEngineRun &Run, const std::vector<TNode> &Nodes, const std::string &Only, TPeer *Peer)
{
    for (const TNode &Node : Nodes)
        for (int I = 0; I < WarmUpRequests; ++I) {
            if (Only != "floor")
                Run.ModuleRequest(Node);
            if (Only != "module") {
                Run.FloorRequest(Node);
                Run.FloorRequest(Node, true);
            }
        }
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

// Rounds of batches of K requests per node and side, the order of the sides
// reversed every other round. Only: "module" or "floor" runs that side alone
// (for profiling one side); empty runs both. A peer that fails is left out
// from there on (Peer is set to null).
void MeasureRounds(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, const std::string &Only,
                   TPeer *&Peer, TEngineFigures &Figures)
{
    for (int Round = 0; Round < Rounds; ++Round) {
        for (std::size_t N = 0; N < Nodes.size(); ++N) {
            // 0: module, 1: floor, 2: floor on a worker, 3: peer.
            const auto Batch = [&](int Kind) {
                if (!Only.empty() && Only != (Kind == 0 ? "module" : "floor"))
                    return;
                if (Kind == 3) {
                    if (Peer == nullptr)
                        return;
                    try {
                        const int64_t Start = NowNs();
                        const std::vector<double> Latency = Peer->Batch(Nodes[N], K);
                        Figures.Peer[N].BatchNs += static_cast<double>(NowNs() - Start);
                        Figures.Peer[N].Latency.insert(Figures.Peer[N].Latency.end(), Latency.begin(), Latency.end());
                        Figures.Peer[N].Requests += K;
                    } catch (const std::exception &Error) {
                        std::fprintf(stderr, "bench_requests: the peer is left out: %s\n", Error.what());
                        Peer = nullptr;
                    }
                    return;
                }
                TSeries &Series = Kind == 0 ? Figures.Module[N] : Kind == 1 ? Figures.Floor[N] : Figures.FloorWorker[N];
                const int64_t Start = NowNs();
                for (int I = 0; I < K; ++I)
                    Series.Latency.push_back(Kind == 0 ? Run.ModuleRequest(Nodes[N])
                                                       : Run.FloorRequest(Nodes[N], Kind == 2));
                Series.BatchNs += static_cast<double>(NowNs() - Start);
                Series.Requests += K;
            };
            if (Round % 2 == 0) {
                Batch(0);
                Batch(1);
                Batch(2);
                Batch(3);
            } else {
                Batch(3);
                Batch(2);
                Batch(1);
                Batch(0);
            }
        }
    }
}

// Prints the engine's table and adds its object to Json.
void ReportEngine(const TEngineRun &Run, const std::vector<TNode> &Nodes, TEngineFigures &Figures, const TPeer *Peer,
                  TJsonWriter &Json)
{
    Json.BeginObject().Value("engine", Run.Name());
    if (Peer != nullptr)
        Json.Value("peer", Peer->Description());
    Json.BeginArray("nodes");
    std::printf("%s:\n  %6s %5s | %10s %10s %9s | %10s %10s %9s | %6s %6s | %9s | %10s %6s\n", Run.Name().c_str(),
                "node", "rows", "module p50", "p99 us", "req/s", "floor p50", "p99 us", "req/s", "p50 x", "p99 x",
                "queued/s", "worker p50", "p50 x");
    for (std::size_t N = 0; N < Nodes.size(); ++N) {
        TSeries &Module = Figures.Module[N];
        TSeries &Floor = Figures.Floor[N];
        const double ModuleMedian = Median(Module.Latency);
        const double FloorMedian = Median(Floor.Latency);
        std::vector<double> ModuleCopy = Module.Latency;
        std::vector<double> FloorCopy = Floor.Latency;
        const TSummary MS = Summarize(ModuleCopy);
        const TSummary FS = Summarize(FloorCopy);
        const double WorkerMedian = Median(Figures.FloorWorker[N].Latency);
        std::printf("  %6d %5d | %10.1f %10.1f %9.0f | %10.1f %10.1f %9.0f | %6.3f %6.3f | %9.0f | %10.1f %6.3f\n",
                    Nodes[N].Node, Nodes[N].Rows, MS.Median / 1e3, MS.P99 / 1e3, Module.Requests * 1e9 / Module.BatchNs,
                    FS.Median / 1e3, FS.P99 / 1e3, Floor.Requests * 1e9 / Floor.BatchNs, ModuleMedian / FloorMedian,
                    MS.P99 / FS.P99, Figures.Pipelined[N], WorkerMedian / 1e3, ModuleMedian / WorkerMedian);
        Json.BeginObject().Value("node", Nodes[N].Node).Value("rows", Nodes[N].Rows);
        WriteSeries(Json, "module", Module);
        WriteSeries(Json, "floor", Floor);
        WriteSeries(Json, "floor_worker", Figures.FloorWorker[N]);
        if (Peer != nullptr && !Figures.Peer[N].Latency.empty()) {
            const double PeerMedian = Median(Figures.Peer[N].Latency);
            WriteSeries(Json, "peer", Figures.Peer[N]);
            Json.Value("ratio_median_to_peer", ModuleMedian / PeerMedian);
            std::printf("  %6s %5s   peer p50 %.1f us p99 %.1f us, module/peer p50 %.3f\n", "", "",
                        PeerMedian / 1e3, Summarize(Figures.Peer[N].Latency).P99 / 1e3, ModuleMedian / PeerMedian);
        }
        Json.Value("ratio_median", ModuleMedian / FloorMedian)
            .Value("ratio_median_to_floor_worker", ModuleMedian / WorkerMedian)
            .Value("ratio_p99", MS.P99 / FS.P99)
            .Value("module_queued_per_s", Figures.Pipelined[N])
            .EndObject();
    }
    Json.EndArray().EndObject();
}

// Warm-up, the interleaved rounds, the queued run, the report. Only:
// "module" or "floor" runs that side alone and reports nothing.
void RunEngine(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, const std::string &Only,
               TPeer *Peer, TJsonWriter &Json)
{
    if (!Only.empty())
        Peer = nullptr;
    if (!WarmUp(Run, Nodes, Only, Peer))
        Peer = nullptr;
    TEngineFigures Figures{std::vector<TSeries>(Nodes.size()), std::vector<TSeries>(Nodes.size()),
                           std::vector<TSeries>(Nodes.size()), std::vector<TSeries>(Nodes.size()),
                           std::vector<double>(Nodes.size(), 0.0)};
    MeasureRounds(Run, Nodes, K, Rounds, Only, Peer, Figures);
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
        const int K = static_cast<int>(Options.Number("requests", 200));
        const int Rounds = static_cast<int>(Options.Number("rounds", 5));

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
