// Many hosts against one server: for each count N, N host processes
// (bench_host), each with its own copy of the module in a folder of its own
// and its own connection, send setup requests at the same time to the one
// loopback server; then, as the floor, N processes doing the client calls of
// a request directly (bench_host --floor), the order of the two alternating
// from count to count. Reported per N and side: requests per second in
// total, latency percentiles over all requests (as each host saw them), the
// user attachments the server holds before, during (the most seen) and
// right after the run, and after the idle time (a small DBTime) has passed;
// and what the server did per request: transactions (MON$DATABASE), page
// reads, writes, fetches and marks (MON$IO_STATS; with forced writes each
// page write is a synchronous write), its write calls (/proc/PID/io), its
// processor time, and its lock manager's acquires, blocked acquires and
// waits (fb_lock_print).
//
//   bench_hosts --server DBFILE --user U --password P [--counts 1,4,16,64]
//               [--requests M] [--total T] [--turns K] [--seconds S] [--warmup W]
//               [--dbtime MS] [--node N --rows R]
//               [--server-pid PID] [--server-root DIR] [--out FILE]
//
// The server's process figures need --server-pid, its lock figures its root
// folder (the one tests/support/fbserver.sh made). Each process sends M
// requests, or T / N when that is more; before the window it makes W
// requests (default 20), the module's first attach among them, and keeps its
// connection busy until the window opens, so that the figures and the
// server's counters are of the window alone. Each side runs K times at each
// count (default 2), in the order A B B A ..., with new processes for each
// turn; its figures are over all its turns.
#include <algorithm>
#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "FbClientApi.h"
#include "support/ChildProcess.h"
#include "support/ModuleLogs.h"
#include "support/Shell.h"
#include "support/TestFiles.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr int ReadyTimeoutMs = 60000;
constexpr int ExitTimeoutMs = 30000;
constexpr int IdleExtraWaitMs = 10000;
constexpr auto PollInterval = std::chrono::milliseconds(50);

// What the server has done so far; -1 where a figure cannot be read.
struct TServerCounters {
    double CpuSeconds = -1;
    int64_t WriteCalls = -1; // write system calls (/proc/PID/io syscw)
    int64_t Transactions = -1, PageReads = -1, PageWrites = -1, PageFetches = -1, PageMarks = -1;
    // The lock manager's figures of each lock table (by file).
    struct TLocks {
        int64_t Acquires = -1, AcquireBlocks = -1, Enqueues = -1, Blocks = -1;
    };
    std::map<std::string, TLocks> Locks;
};

struct TCountResult {
    int Hosts = 0;
    bool Floor = false;
    int64_t Requests = 0;
    int64_t Failed = 0;
    double Seconds = 0;
    std::vector<double> Samples; // microseconds, every request
    TSummary Latency;            // of Samples
    int64_t Before = 0;
    int64_t MostDuring = 0;
    int64_t AfterRun = 0;
    int64_t AfterIdle = -1;
    double IdleWaitSeconds = 0;
    TServerCounters Start, End;
};

// User and system processor time of process Pid so far, in seconds; -1
// when it cannot be read.
double ProcessCpuSeconds(int Pid)
{
    if (Pid <= 0)
        return -1;
    FILE *Stat = std::fopen(("/proc/" + std::to_string(Pid) + "/stat").c_str(), "r");
    if (Stat == nullptr)
        return -1;
    char Buffer[4096];
    const std::size_t Read = std::fread(Buffer, 1, sizeof Buffer - 1, Stat);
    std::fclose(Stat);
    Buffer[Read] = '\0';
    // The fields after the command name, which ends with the last ')'.
    const char *Rest = std::strrchr(Buffer, ')');
    if (Rest == nullptr)
        return -1;
    std::istringstream Fields(Rest + 1);
    std::string Field;
    double Ticks = 0;
    for (int Index = 3; Fields >> Field; ++Index) {
        if (Index == 14 || Index == 15)
            Ticks += std::stod(Field);
        if (Index == 15)
            return Ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    return -1;
}

// A value "Name: N" of /proc/Pid/io; -1 when it cannot be read.
int64_t ProcIoValue(int Pid, const std::string &Name)
{
    if (Pid <= 0)
        return -1;
    std::ifstream In("/proc/" + std::to_string(Pid) + "/io");
    std::string Line;
    while (std::getline(In, Line))
        if (Line.rfind(Name + ":", 0) == 0)
            return std::stoll(Line.substr(Name.size() + 1));
    return -1;
}

// The number after "Name:" in Text (fb_lock_print's header); -1 when absent.
int64_t LockValue(const std::string &Text, const std::string &Name)
{
    const std::size_t At = Text.find(Name + ":");
    return At == std::string::npos ? -1 : std::atoll(Text.c_str() + At + Name.size() + 1);
}

// The lock figures of every lock table of the server whose root folder is
// Root (none when Root is empty).
void ReadLockCounters(const std::string &Root, TServerCounters &Counters)
{
    if (Root.empty())
        return;
    std::error_code Error;
    for (const auto &Entry : std::filesystem::directory_iterator(Root + "/lock", Error)) {
        const std::string File = Entry.path().string();
        if (Entry.path().filename().string().rfind("fb_lock_", 0) != 0 || Entry.file_size(Error) == 0)
            continue;
        const TShellRun Run = RunShell("FIREBIRD=" + ShellQuote(Root) + " FIREBIRD_LOCK=" + ShellQuote(Root + "/lock") +
                                       " fb_lock_print -f " + ShellQuote(File));
        if (Run.ExitCode != 0)
            continue;
        Counters.Locks[File] = {LockValue(Run.Output, "Acquires"), LockValue(Run.Output, "Acquire blocks"),
                                LockValue(Run.Output, "Enqs"), LockValue(Run.Output, "Blocks")};
    }
}

// The change of the lock figures of the lock table that changed most over a
// run (the task database's).
TServerCounters::TLocks LockChange(const TServerCounters &Start, const TServerCounters &End)
{
    TServerCounters::TLocks Most;
    for (const auto &[File, After] : End.Locks) {
        const auto Before = Start.Locks.find(File);
        if (Before == Start.Locks.end() || After.Acquires - Before->second.Acquires <= Most.Acquires)
            continue;
        Most = {After.Acquires - Before->second.Acquires, After.AcquireBlocks - Before->second.AcquireBlocks,
                After.Enqueues - Before->second.Enqueues, After.Blocks - Before->second.Blocks};
    }
    return Most;
}

TServerCounters ReadServerCounters(TFloorConnection &Counter, const TOptions &Options)
{
    TServerCounters Counters;
    const int Pid = static_cast<int>(Options.Number("server-pid", 0));
    Counters.CpuSeconds = ProcessCpuSeconds(Pid);
    Counters.WriteCalls = ProcIoValue(Pid, "syscw");
    const std::vector<int64_t> Row =
        Counter.SelectIntegers("SELECT D.MON$NEXT_TRANSACTION, I.MON$PAGE_READS, I.MON$PAGE_WRITES, "
                               "I.MON$PAGE_FETCHES, I.MON$PAGE_MARKS FROM MON$DATABASE D "
                               "JOIN MON$IO_STATS I ON I.MON$STAT_ID = D.MON$STAT_ID");
    if (Row.size() == 5) {
        Counters.Transactions = Row[0];
        Counters.PageReads = Row[1];
        Counters.PageWrites = Row[2];
        Counters.PageFetches = Row[3];
        Counters.PageMarks = Row[4];
    }
    ReadLockCounters(Options.Text("server-root"), Counters);
    return Counters;
}

std::vector<int> ParseCounts(const std::string &Text)
{
    std::vector<int> Counts;
    std::stringstream In(Text);
    std::string Item;
    while (std::getline(In, Item, ','))
        Counts.push_back(std::stoi(Item));
    return Counts;
}

// N hosts (or, with Floor, N floor processes) at once.
TCountResult RunHosts(int N, bool Floor, const TOptions &Options, TFloorConnection &Counter)
{
    namespace fs = std::filesystem;
    const std::string Server = Options.Text("server");
    const int DBTime = static_cast<int>(Options.Number("dbtime", 1000));
    const std::string Base = ProgramDir() + "work/hosts/" + std::to_string(N) + (Floor ? "-floor/" : "/");
    std::error_code Ignored;
    fs::remove_all(Base, Ignored);

    // Few hosts get more requests each, so that every window holds enough
    // of them (--total) for a figure that stays from run to run.
    const int64_t PerHost = std::max(Options.Number("requests", 100), (Options.Number("total", 0) + N - 1) / N);
    std::vector<std::unique_ptr<TChildProcess>> Hosts;
    for (int I = 0; I < N; ++I) {
        const std::string Folder = Base + "host" + std::to_string(I) + "/";
        fs::create_directories(Folder);
        CopyFile(ProgramDir() + "bench_host", Folder + "bench_host");
        CopyFile(KELM_MODULE_PATH, Folder + "KELMSetup.so");
        WriteFile(Folder + "KELMSetup.ini",
                  DBSettings(Server, Options.Text("user", "SYSDBA"), Options.Text("password"), DBTime));
        std::vector<std::string> Argv{Folder + "bench_host", "--node", Options.Text("node", "17"), "--rows",
                                      Options.Text("rows", "3"), "--requests", std::to_string(PerHost),
                                      "--seconds", Options.Text("seconds", "60"), "--warmup",
                                      Options.Text("warmup", "20")};
        if (Floor)
            Argv.insert(Argv.end(), {"--floor", "--database", Server, "--user", Options.Text("user", "SYSDBA"),
                                     "--password", Options.Text("password")});
        Hosts.push_back(std::make_unique<TChildProcess>(
            Argv,
            TChildProcess::TOptions{.Output = TChildProcess::TOutput::Read, .WorkDir = Folder}));
    }
    for (auto &Host : Hosts) {
        const std::optional<std::string> Line = Host->ReadLine(std::chrono::milliseconds(ReadyTimeoutMs));
        if (Line != "ready")
            throw std::runtime_error("a host did not start (" + Line.value_or("no line") + ")");
    }
    // Every side warms up outside the measured window: a module attaches at
    // its first request, a floor process before it says "ready"; the first
    // requests of both also bring the server's caches of the connection and
    // the statement up. The hosts keep their connections busy until "go".
    for (auto &Host : Hosts)
        Host->Write("warm\n");
    for (auto &Host : Hosts) {
        const std::optional<std::string> Line = Host->ReadLine(std::chrono::milliseconds(ReadyTimeoutMs));
        if (Line != "warm")
            throw std::runtime_error("a host did not warm up (" + Line.value_or("no line") + ")");
    }

    TCountResult Result;
    Result.Hosts = N;
    Result.Floor = Floor;
    Result.Before = Counter.CountOtherAttachments();
    Result.Start = ReadServerCounters(Counter, Options);
    const int64_t Start = NowNs();
    for (auto &Host : Hosts)
        Host->Write("go\n");

    std::vector<double> Latency;
    std::vector<bool> Done(Hosts.size(), false);
    std::size_t Finished = 0;
    const int64_t Deadline = Start + (Options.Number("seconds", 60) + 30) * 1000000000;
    int64_t End = Start;
    while (Finished < Hosts.size() && NowNs() < Deadline) {
        for (std::size_t I = 0; I < Hosts.size(); ++I) {
            if (Done[I])
                continue;
            const std::optional<std::string> Line = Hosts[I]->ReadLine(std::chrono::milliseconds(1));
            if (!Line)
                continue;
            std::istringstream Fields(*Line);
            std::string Word;
            int64_t Count = 0;
            int64_t Failed = 0;
            Fields >> Word >> Count >> Failed;
            if (Word != "done")
                throw std::runtime_error("unexpected line from a host: " + Line->substr(0, 80));
            double Value;
            while (Fields >> Value)
                Latency.push_back(Value);
            Result.Requests += Count;
            Result.Failed += Failed;
            Done[I] = true;
            ++Finished;
            End = NowNs();
        }
        Result.MostDuring = std::max(Result.MostDuring, Counter.CountOtherAttachments());
        std::this_thread::sleep_for(PollInterval);
    }
    if (Finished < Hosts.size())
        throw std::runtime_error("hosts did not finish in time");
    Result.Seconds = static_cast<double>(End - Start) / 1e9;
    Result.End = ReadServerCounters(Counter, Options);
    Result.Samples = Latency;
    Result.Latency = Summarize(Latency);
    Result.AfterRun = Counter.CountOtherAttachments();

    // An idle connection is closed between DBTime and twice DBTime after its
    // last request. The floor keeps its connections: nothing to wait for.
    const int64_t IdleStart = NowNs();
    if (!Floor) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * DBTime));
        const int64_t IdleDeadline = NowNs() + int64_t{IdleExtraWaitMs} * 1000000;
        do {
            Result.AfterIdle = Counter.CountOtherAttachments();
            if (Result.AfterIdle == 0)
                break;
            std::this_thread::sleep_for(PollInterval);
        } while (NowNs() < IdleDeadline);
    }
    Result.IdleWaitSeconds = static_cast<double>(NowNs() - IdleStart) / 1e9;

    for (auto &Host : Hosts)
        Host->Write("exit\n");
    for (auto &Host : Hosts)
        if (Host->Wait(std::chrono::milliseconds(ExitTimeoutMs)) != 0)
            std::fprintf(stderr, "bench_hosts: a host did not end cleanly\n");
    fs::remove_all(Base, Ignored);
    return Result;
}

// Turn's change of a counter added to the end of the turns before it; -1
// once any is unknown.
int64_t AddChange(int64_t Sum, int64_t TurnStart, int64_t TurnEnd)
{
    return Sum < 0 || TurnStart < 0 || TurnEnd < 0 ? -1 : Sum + (TurnEnd - TurnStart);
}

// Adds a turn of one side at one count to the turns before it (Into, empty
// before the first): the requests, the time and the latency sample add up,
// and so do the server's counters (Into.End is moved on by the turn's
// change), so that every figure per request is over all turns.
void Accumulate(TCountResult &Into, const TCountResult &Turn)
{
    if (Into.Hosts == 0) {
        Into = Turn;
        return;
    }
    Into.Requests += Turn.Requests;
    Into.Failed += Turn.Failed;
    Into.Seconds += Turn.Seconds;
    Into.Samples.insert(Into.Samples.end(), Turn.Samples.begin(), Turn.Samples.end());
    std::vector<double> Sample = Into.Samples;
    Into.Latency = Summarize(Sample);
    Into.MostDuring = std::max(Into.MostDuring, Turn.MostDuring);
    Into.AfterRun = Turn.AfterRun;
    Into.AfterIdle = std::max(Into.AfterIdle, Turn.AfterIdle);
    Into.IdleWaitSeconds = std::max(Into.IdleWaitSeconds, Turn.IdleWaitSeconds);
    TServerCounters &End = Into.End;
    End.CpuSeconds = End.CpuSeconds < 0 || Turn.Start.CpuSeconds < 0 || Turn.End.CpuSeconds < 0
                         ? -1
                         : End.CpuSeconds + (Turn.End.CpuSeconds - Turn.Start.CpuSeconds);
    End.WriteCalls = AddChange(End.WriteCalls, Turn.Start.WriteCalls, Turn.End.WriteCalls);
    End.Transactions = AddChange(End.Transactions, Turn.Start.Transactions, Turn.End.Transactions);
    End.PageReads = AddChange(End.PageReads, Turn.Start.PageReads, Turn.End.PageReads);
    End.PageWrites = AddChange(End.PageWrites, Turn.Start.PageWrites, Turn.End.PageWrites);
    End.PageFetches = AddChange(End.PageFetches, Turn.Start.PageFetches, Turn.End.PageFetches);
    End.PageMarks = AddChange(End.PageMarks, Turn.Start.PageMarks, Turn.End.PageMarks);
    for (auto &[File, Locks] : End.Locks) {
        const auto Before = Turn.Start.Locks.find(File);
        const auto After = Turn.End.Locks.find(File);
        if (Before == Turn.Start.Locks.end() || After == Turn.End.Locks.end())
            continue;
        Locks.Acquires = AddChange(Locks.Acquires, Before->second.Acquires, After->second.Acquires);
        Locks.AcquireBlocks = AddChange(Locks.AcquireBlocks, Before->second.AcquireBlocks, After->second.AcquireBlocks);
        Locks.Enqueues = AddChange(Locks.Enqueues, Before->second.Enqueues, After->second.Enqueues);
        Locks.Blocks = AddChange(Locks.Blocks, Before->second.Blocks, After->second.Blocks);
    }
}

// A figure of the server per request over the run; -1 when unknown.
double PerRequest(int64_t Start, int64_t End, int64_t Requests)
{
    return Start >= 0 && End >= 0 && Requests > 0 ? static_cast<double>(End - Start) / static_cast<double>(Requests)
                                                  : -1;
}

void ReportCount(const TCountResult &R, TJsonWriter &Json)
{
    const double Cpu = R.Start.CpuSeconds >= 0 && R.End.CpuSeconds >= 0 ? R.End.CpuSeconds - R.Start.CpuSeconds : -1;
    const double CpuPerRequest = Cpu >= 0 && R.Requests > 0 ? Cpu * 1e6 / static_cast<double>(R.Requests) : -1;
    const double Cores = Cpu >= 0 ? Cpu / R.Seconds : -1;
    const double Transactions = PerRequest(R.Start.Transactions, R.End.Transactions, R.Requests);
    const double PageWrites = PerRequest(R.Start.PageWrites, R.End.PageWrites, R.Requests);
    const double PageReads = PerRequest(R.Start.PageReads, R.End.PageReads, R.Requests);
    const double Fetches = PerRequest(R.Start.PageFetches, R.End.PageFetches, R.Requests);
    const double Marks = PerRequest(R.Start.PageMarks, R.End.PageMarks, R.Requests);
    const double WriteCalls = PerRequest(R.Start.WriteCalls, R.End.WriteCalls, R.Requests);
    const TServerCounters::TLocks Locks = LockChange(R.Start, R.End);
    const double Acquires = PerRequest(0, Locks.Acquires, R.Requests);
    const double Blocked = PerRequest(0, Locks.AcquireBlocks, R.Requests);
    const double Enqueues = PerRequest(0, Locks.Enqueues, R.Requests);
    const double LockBlocks = PerRequest(0, Locks.Blocks, R.Requests);
    const char *Side = R.Floor ? "floor" : "module";
    std::printf("%5d %-6s | %8lld %6lld | %7.0f | %6.0f %7.0f %7.0f | %32.0f %6.2f %7.2f %7.2f %7.1f %7.2f %9.2f "
                "%8.3f | %5.2f | %lld / %lld / %lld / %lld (%.1f s)\n",
                R.Hosts, Side, static_cast<long long>(R.Requests), static_cast<long long>(R.Failed),
                static_cast<double>(R.Requests) / R.Seconds, R.Latency.Median, R.Latency.P99, R.Latency.Max,
                CpuPerRequest, Transactions, PageWrites, PageReads, Fetches, WriteCalls, Acquires, Blocked, Cores,
                static_cast<long long>(R.Before), static_cast<long long>(R.MostDuring),
                static_cast<long long>(R.AfterRun), static_cast<long long>(R.AfterIdle), R.IdleWaitSeconds);
    std::fflush(stdout);
    Json.BeginObject()
        .Value("hosts", R.Hosts)
        .Value("side", Side)
        .Value("requests", R.Requests)
        .Value("failed", R.Failed)
        .Value("seconds", R.Seconds)
        .Value("per_s", static_cast<double>(R.Requests) / R.Seconds)
        .Value("median_us", R.Latency.Median)
        .Value("p99_us", R.Latency.P99)
        .Value("max_us", R.Latency.Max)
        .Value("attachments_before", R.Before)
        .Value("attachments_most_during", R.MostDuring)
        .Value("attachments_after_run", R.AfterRun)
        .Value("attachments_after_idle", R.AfterIdle)
        .Value("idle_wait_s", R.IdleWaitSeconds)
        .Value("server_cpu_us_per_request", CpuPerRequest)
        .Value("server_cores_busy", Cores)
        .Value("transactions_per_request", Transactions)
        .Value("transactions_per_s", Transactions >= 0 ? Transactions * static_cast<double>(R.Requests) / R.Seconds : -1)
        .Value("page_writes_per_request", PageWrites)
        .Value("page_writes_per_s", PageWrites >= 0 ? PageWrites * static_cast<double>(R.Requests) / R.Seconds : -1)
        .Value("page_reads_per_request", PageReads)
        .Value("page_fetches_per_request", Fetches)
        .Value("page_marks_per_request", Marks)
        .Value("write_calls_per_request", WriteCalls)
        .Value("write_calls_per_s", WriteCalls >= 0 ? WriteCalls * static_cast<double>(R.Requests) / R.Seconds : -1)
        .Value("lock_acquires_per_request", Acquires)
        .Value("lock_acquire_blocks_per_request", Blocked)
        .Value("lock_enqueues_per_request", Enqueues)
        .Value("lock_blocks_per_request", LockBlocks)
        .EndObject();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        if (!Options.Has("server"))
            throw std::runtime_error("--server is needed");
        const std::vector<int> Counts = ParseCounts(Options.Text("counts", "1,4,16,64"));
        TFloorConnection Counter(Options.Text("server"), Options.Text("user", "SYSDBA"), Options.Text("password"),
                                 "WIN1251");

        TJsonWriter Json;
        Json.BeginObject()
            .Value("dbtime_ms", Options.Number("dbtime", 1000))
            .Value("requests_per_host", Options.Number("requests", 100))
            .Value("requests_total_at_least", Options.Number("total", 0))
            .Value("warmup_per_host", Options.Number("warmup", 20))
            .Value("turns", Options.Number("turns", 2))
            .Value("node", Options.Number("node", 17))
            .Value("rows", Options.Number("rows", 3))
            .BeginArray("counts");
        std::printf("hosts side   | requests failed |   req/s | p50 us  p99 us  max us | per request on the server: "
                    "cpu us  trans  page w  page r   fetch  writes  lock acq  blocked | cores | attachments "
                    "before/most during/after run/after idle (s)\n");
        const int Turns = static_cast<int>(std::max<int64_t>(Options.Number("turns", 2), 1));
        for (std::size_t I = 0; I < Counts.size(); ++I) {
            const int N = Counts[I];
            // The module first at every other count, the floor first at the
            // others; the turns after the first go A B, B A, A B, ..., so that
            // a drift of the disk falls on both sides.
            const bool First = I % 2 == 1;
            TCountResult Sides[2]; // by Floor
            for (int Turn = 0; Turn < Turns; ++Turn)
                for (const bool Floor : {Turn % 2 == 0 ? First : !First, Turn % 2 == 0 ? !First : First})
                    Accumulate(Sides[Floor ? 1 : 0], RunHosts(N, Floor, Options, Counter));
            ReportCount(Sides[First ? 1 : 0], Json);
            ReportCount(Sides[First ? 0 : 1], Json);
        }
        Json.EndArray().EndObject();
        if (Options.Has("out"))
            Json.Save(Options.Text("out"));
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_hosts: %s\n", Error.what());
        return 1;
    }
}
