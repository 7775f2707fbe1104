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

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RequestRounds.h"
#include "support/ChildProcess.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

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

// The floor worker is woken by a semaphore; its wait gives up after a second
// so that the worker sees its stop flag.
class TSemaphoreWake final : public TFloorWake {
public:
    TSemaphoreWake() { sem_init(&FWake, 0, 0); }
    ~TSemaphoreWake() override { sem_destroy(&FWake); }
    TSemaphoreWake(const TSemaphoreWake &) = delete;
    TSemaphoreWake &operator=(const TSemaphoreWake &) = delete;

    void Post() override { sem_post(&FWake); }
    bool Wait() override
    {
        timespec Deadline{};
        clock_gettime(CLOCK_MONOTONIC, &Deadline);
        Deadline.tv_sec += 1;
        return sem_clockwait(&FWake, CLOCK_MONOTONIC, &Deadline) == 0;
    }

private:
    sem_t FWake;
};

// The sides that take turns. The peer runs on the server only.
enum TSide { Module, Floor, Worker, WorkerLog, Peer, SideCount };
constexpr const char *SideKeys[SideCount] = {"module", "floor", "floor_worker", "floor_worker_log", "peer"};

class TEngineRun final : public TRequestRun {
public:
    TEngineRun(const std::string &Name, const std::string &Database, const std::string &User,
               const std::string &Password)
        : TRequestRun(Name, ProgramDir() + "work/requests/", "KELMSetup_req_" + Name + ".so", KELM_MODULE_PATH,
                      Database, User, Password, std::make_unique<TSemaphoreWake>())
    {
    }

    // One request of Side (not the peer).
    double Request(int Side, const TNode &Node) override
    {
        switch (Side) {
        case Module:
            return ModuleRequest(Node);
        case Floor:
            return FloorRequest(Node);
        default:
            return WorkerRequest(Node, Side == WorkerLog ? &AppendLine : nullptr);
        }
    }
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

// The figures of one engine: per node, a series per side.
struct TEngineFigures {
    std::vector<TSideSeries> Nodes;
    std::vector<double> Pipelined; // requests per second, queued all at once
};

// The warm-up of every side, then the peer's (see WarmUp). Returns false
// when the peer failed (it is left out from there on).
bool WarmUpAll(TEngineRun &Run, const std::vector<TNode> &Nodes, const std::vector<int> &Sides, TPeer *Peer)
{
    WarmUp(Run, Nodes, Sides);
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

// Rounds of one batch of K requests per node and side (see MeasureRounds),
// the peer's among them. A peer that fails is left out from there on (Peer
// is set to null).
void MeasureSides(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, const std::vector<int> &Sides,
                  TPeer *&Peer, TEngineFigures &Figures)
{
    const auto Order = [&] {
        std::vector<int> Turns = Sides;
        if (Peer != nullptr)
            Turns.push_back(TSide::Peer);
        return Turns;
    };
    const auto BatchOf = [&](int Side, const TNode &Node) -> std::optional<std::vector<double>> {
        if (Side != TSide::Peer)
            return Run.Batch(Side, Node, K);
        if (Peer == nullptr)
            return std::nullopt;
        try {
            return Peer->Batch(Node, K);
        } catch (const std::exception &Error) {
            std::fprintf(stderr, "bench_requests: the peer is left out: %s\n", Error.what());
            Peer = nullptr;
            return std::nullopt;
        }
    };
    MeasureRounds(Run.Name(), Nodes, Rounds, Order, BatchOf, Figures.Nodes);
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
    ReportNodes(Json, Nodes, Figures.Nodes, Module, [&](std::size_t N, const TSideSeries &Series,
                                                        const TNodeFigures &Node) {
        const std::vector<TSummary> &S = Node.Summary;
        const TRatio &ToFloor = Node.ToModule[Floor];
        const TRatio &ToWorker = Node.ToModule[Worker];
        const TRatio &ToWorkerLog = Node.ToModule[WorkerLog];
        std::printf("  %5d%s | %s | %5.3f %5.3f | %5.3f | %8.0f\n", Nodes[N].Rows,
                    LatencyCells(S, {Module, Floor, Worker, WorkerLog}).c_str(), RatioCells(ToWorkerLog, 5).c_str(),
                    ToWorker.Median, ToWorker.P99, ToFloor.Median, Figures.Pipelined[N]);
        for (int Side = 0; Side < SideCount; ++Side)
            if (!Series[Side].Latency.empty())
                WriteSeries(Json, SideKeys[Side], Series[Side], true);
        WriteRatio(Json, "vs_floor", ToFloor);
        WriteRatio(Json, "vs_floor_worker", ToWorker);
        WriteRatio(Json, "vs_floor_worker_log", ToWorkerLog);
        if (Peer != nullptr && !Series[TSide::Peer].Latency.empty()) {
            const TRatio &ToPeer = Node.ToModule[TSide::Peer];
            WriteRatio(Json, "vs_peer", ToPeer);
            std::printf("  %5s   peer p50 %.1f us p99 %.1f us, module/peer p50 %.3f\n", "",
                        S[TSide::Peer].Median / 1e3, S[TSide::Peer].P99 / 1e3, ToPeer.Median);
        }
        Json.Value("module_queued_per_s", Figures.Pipelined[N]);
    });
    Json.EndArray().EndObject();
    std::fflush(stdout);
}

// Warm-up, the rounds, the queued run, the report. Only: "module" or
// "floor" runs that side (the floors) alone, for profiling, and reports
// nothing.
void RunEngine(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, const std::string &Only,
               TPeer *Peer, TJsonWriter &Json)
{
    std::vector<int> Sides;
    if (Only != "floor")
        Sides.push_back(Module);
    if (Only != "module")
        Sides.insert(Sides.end(), {Floor, Worker, WorkerLog});
    if (!Only.empty())
        Peer = nullptr;
    if (!WarmUpAll(Run, Nodes, Sides, Peer))
        Peer = nullptr;
    TEngineFigures Figures{std::vector<TSideSeries>(Nodes.size(), TSideSeries(SideCount)),
                           std::vector<double>(Nodes.size(), 0.0)};
    MeasureSides(Run, Nodes, K, Rounds, Sides, Peer, Figures);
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
        const TRequestOptions Requests(Options);
        const std::string &User = Requests.User;
        const std::string &Password = Requests.Password;
        const int K = Requests.K;
        const int Rounds = Requests.Rounds;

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
            RunEngine(Run, Requests.Nodes, K, Rounds, Options.Text("only"), Peer.get(), Json);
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
