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

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "RequestRounds.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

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

void AppendPlainLine(const std::string &File, const std::string &Line)
{
    AppendLine(File, Line, false);
}

void AppendLockedLine(const std::string &File, const std::string &Line)
{
    AppendLine(File, Line, true);
}

// The floor worker is woken through a condition variable; its wait ends only
// with a Post.
class TConditionWake final : public TFloorWake {
public:
    void Post() override
    {
        {
            std::lock_guard<std::mutex> Guard(FLock);
            FPosted = true;
        }
        FWake.notify_one();
    }
    bool Wait() override
    {
        std::unique_lock<std::mutex> Guard(FLock);
        FWake.wait(Guard, [this] { return FPosted; });
        FPosted = false;
        return true;
    }

private:
    std::mutex FLock; // guards FPosted
    std::condition_variable FWake;
    bool FPosted = false;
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

class TEngineRun final : public TRequestRun {
public:
    TEngineRun(const std::string &Name, const std::string &ModulePath, const std::string &Database,
               const std::string &User, const std::string &Password)
        : TRequestRun(Name, WithoutOldCopy(ProgramDir() + "work\\requests\\", CopyName(Name)), CopyName(Name),
                      ModulePath, Database, User, Password, std::make_unique<TConditionWake>())
    {
    }

    double Request(int Side, const TNode &Node) override
    {
        switch (Side) {
        case Module:
            return ModuleRequest(Node);
        case Worker:
            return WorkerRequest(Node, nullptr);
        case WorkerLog:
            return WorkerRequest(Node, &AppendPlainLine);
        default:
            return WorkerRequest(Node, &AppendLockedLine);
        }
    }

private:
    static std::string CopyName(const std::string &Name) { return "KELMSetup_req_" + Name + ".dll"; }

    std::string ModuleFailureDetail() const override
    {
        return "; the module's log: " + TailOf(ReadLogMessages(ProgramDir(), HostedModule().FileName()), 10);
    }
};

// Warm-up (the module's attach, the floors' log file, the caches), then the
// rounds; prints the engine's table and adds its object to Json.
void RunEngine(TEngineRun &Run, const std::vector<TNode> &Nodes, int K, int Rounds, TJsonWriter &Json)
{
    const std::vector<int> Sides{Module, Worker, WorkerLog, WorkerLockedLog};
    WarmUp(Run, Nodes, Sides);

    std::vector<TSideSeries> Figures(Nodes.size(), TSideSeries(SideCount));
    MeasureRounds(
        Run.Name(), Nodes, Rounds, [&] { return Sides; },
        [&](int Side, const TNode &Node) -> std::optional<std::vector<double>> { return Run.Batch(Side, Node, K); },
        Figures);

    Json.BeginObject().Value("engine", Run.Name()).BeginArray("nodes");
    std::printf("%s (microseconds as the host sees them; x: module / floor; rounds: min/median/max of the per-round "
                "p50 ratio):\n",
                Run.Name().c_str());
    std::printf("  %5s | %8s %8s | %8s %8s | %8s %8s | %6s %6s %17s | %6s | %8s %6s\n", "rows", "module", "p99",
                "(c)+log", "p99", "(b)", "p99", "x c", "p99", "rounds x c", "x b", "(d)+lock", "x d");
    ReportNodes(Json, Nodes, Figures, Module, [&](std::size_t N, const TSideSeries &Series, const TNodeFigures &Node) {
        const std::vector<TSummary> &S = Node.Summary;
        const TRatio &ToWorker = Node.ToModule[Worker];
        const TRatio &ToWorkerLog = Node.ToModule[WorkerLog];
        const TRatio &ToLocked = Node.ToModule[WorkerLockedLog];
        std::printf("  %5d%s | %s | %6.3f | %8.1f %6.3f\n", Nodes[N].Rows,
                    LatencyCells(S, {Module, WorkerLog, Worker}).c_str(), RatioCells(ToWorkerLog, 6).c_str(),
                    ToWorker.Median, S[WorkerLockedLog].Median / 1e3, ToLocked.Median);
        for (int Side = 0; Side < SideCount; ++Side)
            WriteSeries(Json, SideKeys[Side], Series[Side], false);
        WriteRatio(Json, "vs_floor_worker", ToWorker);
        WriteRatio(Json, "vs_floor_worker_log", ToWorkerLog);
        WriteRatio(Json, "vs_worker_locked_log", ToLocked);
    });
    Json.EndArray().EndObject();
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const std::string ModulePath = Options.Text("module", KELM_MODULE_PATH);
        const TRequestOptions Requests(Options);
        const int K = Requests.K;
        const int Rounds = Requests.Rounds;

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
            TEngineRun Run(Engine, ModulePath, Options.Text(Engine), Requests.User, Requests.Password);
            RunEngine(Run, Requests.Nodes, K, Rounds, Json);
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
