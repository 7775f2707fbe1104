// Setup requests of the Windows module as a Windows host sees them, under
// Wine: from the host's call of Command_Plugin until its waiting thread has
// been woken with the last reply (or the echo), on the embedded engine and on
// a loopback server, against two floors measured in the same run, in the
// same process and through the same fbclient.dll (the tests' bridge to the
// Linux client):
//   (b) "worker": the client calls a request needs on an open connection
//       (TFloorConnection, FbClientApi.cpp) on a thread of their own, which
//       the host wakes through a condition variable and which wakes the host
//       with one reply per row, as the module's queue and worker do;
//   (c) "worker+log": (b) plus the two log lines a request writes ("MSG:" and
//       "Count="), each appended by CreateFile, WriteFile and CloseHandle to
//       a file in the module log's folder;
// and, for reference, (d) "worker+locked log": (c) with each line written
// under a one-byte lock of the file taken and let go around the write, the
// way writers in several processes take turns at one file.
// Only the ratio counts: Wine and the bridge are in every side's figures.
// What the module adds over (c) is its own code on this system: the log
// file's open, lock and append per line, the structured-exception frame
// around the callback, its locks and its watchdog.
//
// Module and floors take turns in short rounds, in an order drawn anew for
// every round and node, as bench_requests does on Linux.
//
//   bench_requests_win [--module KELMSetup.dll] [--embedded DBFILE]
//                      [--server DBFILE] --user U --password P
//                      [--nodes NODE:ROWS,...] [--requests K] [--rounds R]
//                      [--label TEXT] [--out FILE]
//
// --module is the module file to measure (a copy of it is loaded; default:
// the DLL of this build), in the form the Windows side names files
// (Z:\... under Wine). DBFILE is the database as the module's DBFile names
// it: a Linux path for the embedded engine (the bridge hands it to the Linux
// client as it stands), inet://127.0.0.1:PORT/path for the server. Every node
// must have exactly ROWS rows; a differing count stops the program.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr auto ReplyTimeout = std::chrono::seconds(30);
constexpr int WarmUpRequests = 20;
constexpr const char *Charset = "WIN1251";

struct TNode {
    int32_t Node;
    int Rows;
};

std::string RequestText(int32_t Node)
{
    return "\x01Node=" + std::to_string(Node);
}

// Appends Line to File by open, append, close: the least a log line of its
// own file needs on this system. With Locked, the write is made under an
// exclusive lock of one byte far past the end of the file, taken and let go
// around it (LockFileEx, UnlockFileEx), as writers of one file in several
// processes take turns: the reference side (d), not a floor.
void AppendLine(const std::string &File, const std::string &Line, bool Locked)
{
    const HANDLE Handle =
        ::CreateFileA(File.c_str(), Locked ? GENERIC_WRITE : FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open " + File + " (error " + std::to_string(::GetLastError()) + ")");
    OVERLAPPED Turn{};
    Turn.Offset = 0xFFFFFFF0u;
    Turn.OffsetHigh = 0x7FFFFFFFu;
    if (Locked && !::LockFileEx(Handle, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &Turn)) {
        ::CloseHandle(Handle);
        throw std::runtime_error("cannot lock " + File);
    }
    if (Locked)
        ::SetFilePointer(Handle, 0, nullptr, FILE_END);
    DWORD Written = 0;
    const BOOL Ok = ::WriteFile(Handle, Line.data(), static_cast<DWORD>(Line.size()), &Written, nullptr);
    if (Locked)
        ::UnlockFileEx(Handle, 0, 1, 0, &Turn);
    ::CloseHandle(Handle);
    if (!Ok || Written != Line.size())
        throw std::runtime_error("cannot write " + File);
}

// A thread that answers one floor request at a time for the host thread:
// woken through a condition variable, it makes the floor calls (with the two
// log lines around them when it has a log file) and hands each row to the
// host's THostReplies, as the module's worker hands each reply to the
// callback.
class TFloorWorker {
public:
    TFloorWorker(TFloorConnection &Floor, THostReplies &Replies) : FFloor(Floor), FReplies(Replies)
    {
        FThread = std::thread([this] { Run(); });
    }
    ~TFloorWorker()
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FStop = true;
        }
        FWake.notify_one();
        FThread.join();
    }
    TFloorWorker(const TFloorWorker &) = delete;
    TFloorWorker &operator=(const TFloorWorker &) = delete;

    // Hands Node to the worker; with LogFile not empty it writes the two
    // lines of a request to it (each under the lock with Locked). The host
    // then waits on its THostReplies, which expects the request's replies
    // under Sender.
    void Post(const TNode &Node, uintptr_t Sender, const std::string &LogFile, bool Locked)
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FNode = Node;
            FSender = Sender;
            FLogFile = LogFile;
            FLocked = Locked;
            FError.clear();
            FPosted = true;
        }
        FWake.notify_one();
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
        for (;;) {
            TNode Node;
            uintptr_t Sender;
            std::string LogFile;
            bool Locked;
            {
                std::unique_lock<std::mutex> Guard(FLock);
                FWake.wait(Guard, [this] { return FPosted || FStop; });
                if (FStop)
                    return;
                FPosted = false;
                Node = FNode;
                Sender = FSender;
                LogFile = FLogFile;
                Locked = FLocked;
            }
            std::string Error;
            try {
                // The lines of the module's log, of the same bytes.
                if (!LogFile.empty())
                    AppendLine(LogFile, "12:00:00.000 MSG: Node=" + std::to_string(Node.Node) + "\r\n", Locked);
                FFloor.Request(Node.Node, FRows);
                if (!LogFile.empty())
                    AppendLine(LogFile, "12:00:00.000 <       0> DBGetKELMListByCallNode(Node=" +
                                            std::to_string(Node.Node) + "):: Count=" + std::to_string(FRows.size()) +
                                            "\r\n",
                               Locked);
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
    std::mutex FLock; // guards the fields below but FRows
    std::condition_variable FWake;
    bool FPosted = false;
    bool FStop = false;
    bool FLocked = false;
    TNode FNode{0, 0};
    uintptr_t FSender = 0;
    std::string FLogFile;
    std::string FError;
    std::vector<TFloorEntry> FRows; // written by the worker between a wake and its replies
    std::thread FThread;
};

// Folder, after the removal of a copy FileName left there by an earlier
// run: the runtime's copy_file refuses to overwrite a file here.
std::string WithoutOldCopy(const std::string &Folder, const std::string &FileName)
{
    std::error_code Ignored;
    std::filesystem::remove(Folder + FileName, Ignored);
    return Folder;
}

enum TSide { Module, Worker, WorkerLog, WorkerLockedLog, SideCount };
constexpr const char *SideKeys[SideCount] = {"module", "floor_worker", "floor_worker_log", "worker_locked_log"};

class TEngineRun {
public:
    TEngineRun(const std::string &Name, const std::string &ModulePath, const std::string &Database,
               const std::string &User, const std::string &Password)
        : FName(Name), FModule(WithoutOldCopy(ProgramDir() + "work\\requests\\", CopyName(Name)), CopyName(Name),
                               ModulePath),
          FFloor(Database, User, Password, Charset), FWorker(FFloor, FFloorReplies)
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
            ::DeleteFileA(FFloorLog.c_str());
    }
    TEngineRun(const TEngineRun &) = delete;
    TEngineRun &operator=(const TEngineRun &) = delete;

    // One request of Side; its latency in nanoseconds as the host sees it.
    double Request(TSide Side, const TNode &Node)
    {
        return Side == Module ? ModuleRequest(Node) : WorkerRequest(Node, Side);
    }

    const std::string &Name() const { return FName; }

private:
    static std::string CopyName(const std::string &Name) { return "KELMSetup_req_" + Name + ".dll"; }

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
                                     " replies); the module's log: " +
                                     TailOf(ReadLogMessages(ProgramDir(), FModule.FileName()), 10));
        if (State.Unexpected)
            throw std::runtime_error(FName + ": more replies than rows for Node=" + std::to_string(Node.Node));
        return static_cast<double>(End - Start);
    }

    double WorkerRequest(const TNode &Node, TSide Side)
    {
        const bool WithLog = Side == WorkerLog || Side == WorkerLockedLog;
        const uintptr_t Sender = ++FSender;
        FFloorReplies.Expect(Sender, std::max(Node.Rows, 1));
        const int64_t Start = NowNs();
        FWorker.Post(Node, Sender, WithLog ? FloorLog() : std::string(), Side == WorkerLockedLog);
        if (!FFloorReplies.Wait(ReplyTimeout))
            throw std::runtime_error(FName + ": the floor worker did not answer");
        const int64_t End = NowNs();
        const std::size_t Read = FWorker.RowsRead();
        if (static_cast<int>(Read) != Node.Rows)
            throw std::runtime_error(FName + ": the floor read " + std::to_string(Read) + " rows for Node=" +
                                     std::to_string(Node.Node) + ", expected " + std::to_string(Node.Rows));
        return static_cast<double>(End - Start);
    }

    // The floor's log file, beside the module's log file of this hour (found
    // after the module's first request).
    const std::string &FloorLog()
    {
        if (FFloorLog.empty()) {
            const std::vector<std::string> Files = LogFiles(ProgramDir(), FModule.FileName());
            if (Files.empty())
                throw std::runtime_error(FName + ": the module has no log file yet");
            FFloorLog = (std::filesystem::path(Files.back()).parent_path() / ("floor_requests_" + FName + ".log"))
                            .string();
        }
        return FFloorLog;
    }

    std::string FName;
    THostReplies FModuleReplies; // outlive the module and the worker, which call them
    THostReplies FFloorReplies;
    THostedModule FModule;
    TFloorConnection FFloor;
    TFloorWorker FWorker;
    std::string FFloorLog;
    uintptr_t FSender = 0;
};

struct TSeries {
    std::vector<double> Latency;     // ns, every request
    std::vector<double> RoundMedian; // ns, the median of each round's batch
};

struct TRatio {
    double Median = 0, P99 = 0;
    double RoundMin = 0, RoundMedian = 0, RoundMax = 0;
};

TRatio RatioOf(const TSeries &ModuleSeries, const TSeries &Floor)
{
    std::vector<double> M = ModuleSeries.Latency;
    std::vector<double> F = Floor.Latency;
    const TSummary MS = Summarize(M);
    const TSummary FS = Summarize(F);
    std::vector<double> Rounds;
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

// Warm-up (the module's attach, the floors' log file, the caches), then the
// rounds; prints the engine's table and adds its object to Json.
void RunEngine(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, TJsonWriter &Json)
{
    for (const TNode &Node : Nodes)
        for (int I = 0; I < WarmUpRequests; ++I)
            for (int Side = 0; Side < SideCount; ++Side)
                Run.Request(static_cast<TSide>(Side), Node);

    std::vector<std::array<TSeries, SideCount>> Figures(Nodes.size());
    std::mt19937 Random(20240613u + static_cast<unsigned>(Run.Name().size()));
    for (int Round = 0; Round < Rounds; ++Round) {
        for (std::size_t N = 0; N < Nodes.size(); ++N) {
            std::array<TSide, SideCount> Order{Module, Worker, WorkerLog, WorkerLockedLog};
            std::shuffle(Order.begin(), Order.end(), Random);
            for (const TSide Side : Order) {
                std::vector<double> Batch;
                for (int I = 0; I < K; ++I)
                    Batch.push_back(Run.Request(Side, Nodes[N]));
                TSeries &Series = Figures[N][Side];
                Series.Latency.insert(Series.Latency.end(), Batch.begin(), Batch.end());
                Series.RoundMedian.push_back(Median(Batch));
            }
        }
    }

    Json.BeginObject().Value("engine", Run.Name()).BeginArray("nodes");
    std::printf("%s (microseconds as the host sees them; x: module / floor; rounds: min/median/max of the per-round "
                "p50 ratio):\n",
                Run.Name().c_str());
    std::printf("  %5s | %8s %8s | %8s %8s | %8s %8s | %6s %6s %17s | %6s | %8s %6s\n", "rows", "module", "p99",
                "(c)+log", "p99", "(b)", "p99", "x c", "p99", "rounds x c", "x b", "(d)+lock", "x d");
    for (std::size_t N = 0; N < Nodes.size(); ++N) {
        const auto &Series = Figures[N];
        std::array<TSummary, SideCount> S;
        for (int Side = 0; Side < SideCount; ++Side) {
            std::vector<double> Sample = Series[Side].Latency;
            S[Side] = Summarize(Sample);
        }
        const TRatio ToWorker = RatioOf(Series[Module], Series[Worker]);
        const TRatio ToWorkerLog = RatioOf(Series[Module], Series[WorkerLog]);
        const TRatio ToLocked = RatioOf(Series[Module], Series[WorkerLockedLog]);
        std::printf("  %5d | %8.1f %8.1f | %8.1f %8.1f | %8.1f %8.1f | %6.3f %6.3f %5.2f/%5.2f/%5.2f | %6.3f | %8.1f "
                    "%6.3f\n",
                    Nodes[N].Rows, S[Module].Median / 1e3, S[Module].P99 / 1e3, S[WorkerLog].Median / 1e3,
                    S[WorkerLog].P99 / 1e3, S[Worker].Median / 1e3, S[Worker].P99 / 1e3, ToWorkerLog.Median,
                    ToWorkerLog.P99, ToWorkerLog.RoundMin, ToWorkerLog.RoundMedian, ToWorkerLog.RoundMax,
                    ToWorker.Median, S[WorkerLockedLog].Median / 1e3, ToLocked.Median);
        Json.BeginObject().Value("node", Nodes[N].Node).Value("rows", Nodes[N].Rows);
        for (int Side = 0; Side < SideCount; ++Side)
            Json.BeginObject(SideKeys[Side])
                .Value("requests", static_cast<int64_t>(S[Side].Count))
                .Value("median_us", S[Side].Median / 1e3)
                .Value("p99_us", S[Side].P99 / 1e3)
                .Value("mean_us", S[Side].Mean / 1e3)
                .EndObject();
        WriteRatio(Json, "vs_floor_worker", ToWorker);
        WriteRatio(Json, "vs_floor_worker_log", ToWorkerLog);
        WriteRatio(Json, "vs_worker_locked_log", ToLocked);
        Json.EndObject();
    }
    Json.EndArray().EndObject();
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const std::string ModulePath = Options.Text("module", KELM_MODULE_PATH);
        const std::string User = Options.Text("user", "SYSDBA");
        const std::string Password = Options.Text("password");
        const std::vector<TNode> Nodes = ParseNodes(Options.Text("nodes", "99:0,18:1,17:3,30:10,20:50,31:200"));
        const int K = static_cast<int>(Options.Number("requests", 20));
        const int Rounds = static_cast<int>(Options.Number("rounds", 50));

        std::printf("module %s%s%s\n", ModulePath.c_str(), Options.Has("label") ? ", " : "",
                    Options.Text("label").c_str());
        TJsonWriter Json;
        Json.BeginObject()
            .Value("module", ModulePath)
            .Value("label", Options.Text("label"))
            .Value("requests_per_batch", K)
            .Value("rounds", Rounds)
            .BeginArray("engines");
        for (const char *Engine : {"embedded", "server"}) {
            if (!Options.Has(Engine))
                continue;
            TEngineRun Run(Engine, ModulePath, Options.Text(Engine), User, Password);
            RunEngine(Run, Nodes, K, Rounds, Json);
        }
        Json.EndArray().EndObject();
        if (Options.Has("out"))
            Json.Save(Options.Text("out"));
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_requests_win: %s\n", Error.what());
        return 1;
    }
}
