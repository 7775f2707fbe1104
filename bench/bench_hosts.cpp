// Many hosts against one server: for each count N, N host processes
// (bench_host), each with its own copy of the module in a folder of its own
// and its own connection, send setup requests at the same time to the one
// loopback server. Reported per N: requests per second in total, latency
// percentiles over all requests, the user attachments the server holds
// before, during (the most seen) and right after the run, and after the
// idle time (a small DBTime) has passed.
//
//   bench_hosts --server DBFILE --user U --password P [--counts 1,4,16,64]
//               [--requests M] [--seconds S] [--dbtime MS] [--node N --rows R]
//               [--server-pid PID] [--out FILE]
//
// With the server's process id, the processor time the server spent during
// each run is reported too (per request, and as cores kept busy).
#include <algorithm>
#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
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
#include "support/TestFiles.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr int ReadyTimeoutMs = 60000;
constexpr int ExitTimeoutMs = 30000;
constexpr int IdleExtraWaitMs = 10000;
constexpr auto PollInterval = std::chrono::milliseconds(50);

struct TCountResult {
    int Hosts = 0;
    int64_t Requests = 0;
    int64_t Failed = 0;
    double Seconds = 0;
    TSummary Latency; // microseconds
    int64_t Before = 0;
    int64_t MostDuring = 0;
    int64_t AfterRun = 0;
    int64_t AfterIdle = -1;
    double IdleWaitSeconds = 0;
    double ServerCpuSeconds = -1; // -1: not known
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

std::vector<int> ParseCounts(const std::string &Text)
{
    std::vector<int> Counts;
    std::stringstream In(Text);
    std::string Item;
    while (std::getline(In, Item, ','))
        Counts.push_back(std::stoi(Item));
    return Counts;
}

TCountResult RunHosts(int N, const TOptions &Options, TFloorConnection &Counter)
{
    namespace fs = std::filesystem;
    const std::string Server = Options.Text("server");
    const int DBTime = static_cast<int>(Options.Number("dbtime", 1000));
    const std::string Base = ProgramDir() + "work/hosts/" + std::to_string(N) + "/";
    std::error_code Ignored;
    fs::remove_all(Base, Ignored);

    std::vector<std::unique_ptr<TChildProcess>> Hosts;
    for (int I = 0; I < N; ++I) {
        const std::string Folder = Base + "host" + std::to_string(I) + "/";
        fs::create_directories(Folder);
        CopyFile(ProgramDir() + "bench_host", Folder + "bench_host");
        CopyFile(KELM_MODULE_PATH, Folder + "KELMSetup.so");
        WriteFile(Folder + "KELMSetup.ini",
                  DBSettings(Server, Options.Text("user", "SYSDBA"), Options.Text("password"), DBTime));
        Hosts.push_back(std::make_unique<TChildProcess>(
            std::vector<std::string>{Folder + "bench_host", "--node", Options.Text("node", "17"), "--rows",
                                     Options.Text("rows", "3"), "--requests", Options.Text("requests", "100"),
                                     "--seconds", Options.Text("seconds", "60")},
            TChildProcess::TOptions{.Output = TChildProcess::TOutput::Read, .WorkDir = Folder}));
    }
    for (auto &Host : Hosts) {
        const std::optional<std::string> Line = Host->ReadLine(std::chrono::milliseconds(ReadyTimeoutMs));
        if (Line != "ready")
            throw std::runtime_error("a host did not start (" + Line.value_or("no line") + ")");
    }

    TCountResult Result;
    Result.Hosts = N;
    Result.Before = Counter.CountOtherAttachments();
    const int ServerPid = static_cast<int>(Options.Number("server-pid", 0));
    const double CpuBefore = ProcessCpuSeconds(ServerPid);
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
    const double CpuAfter = ProcessCpuSeconds(ServerPid);
    if (CpuBefore >= 0 && CpuAfter >= 0)
        Result.ServerCpuSeconds = CpuAfter - CpuBefore;
    Result.Latency = Summarize(Latency);
    Result.AfterRun = Counter.CountOtherAttachments();

    // An idle connection is closed between DBTime and twice DBTime after its
    // last request.
    const int64_t IdleStart = NowNs();
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * DBTime));
    const int64_t IdleDeadline = NowNs() + int64_t{IdleExtraWaitMs} * 1000000;
    do {
        Result.AfterIdle = Counter.CountOtherAttachments();
        if (Result.AfterIdle == 0)
            break;
        std::this_thread::sleep_for(PollInterval);
    } while (NowNs() < IdleDeadline);
    Result.IdleWaitSeconds = static_cast<double>(NowNs() - IdleStart) / 1e9;

    for (auto &Host : Hosts)
        Host->Write("exit\n");
    for (auto &Host : Hosts)
        if (Host->Wait(std::chrono::milliseconds(ExitTimeoutMs)) != 0)
            std::fprintf(stderr, "bench_hosts: a host did not end cleanly\n");
    fs::remove_all(Base, Ignored);
    return Result;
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
            .Value("node", Options.Number("node", 17))
            .Value("rows", Options.Number("rows", 3))
            .BeginArray("counts");
        std::printf("hosts | requests failed |   req/s | p50 us  p99 us  max us | server cpu us/req cores | "
                    "attachments before/most during/after run/after idle (s)\n");
        for (const int N : Counts) {
            const TCountResult R = RunHosts(N, Options, Counter);
            const double CpuPerRequest =
                R.ServerCpuSeconds >= 0 && R.Requests > 0 ? R.ServerCpuSeconds * 1e6 / static_cast<double>(R.Requests) : -1;
            const double Cores = R.ServerCpuSeconds >= 0 ? R.ServerCpuSeconds / R.Seconds : -1;
            std::printf("%5d | %8lld %6lld | %7.0f | %6.0f %7.0f %7.0f | %10.0f %5.2f | %lld / %lld / %lld / %lld "
                        "(%.1f s)\n",
                        N, static_cast<long long>(R.Requests), static_cast<long long>(R.Failed),
                        static_cast<double>(R.Requests) / R.Seconds, R.Latency.Median, R.Latency.P99,
                        R.Latency.Max, CpuPerRequest, Cores, static_cast<long long>(R.Before),
                        static_cast<long long>(R.MostDuring), static_cast<long long>(R.AfterRun),
                        static_cast<long long>(R.AfterIdle), R.IdleWaitSeconds);
            std::fflush(stdout);
            Json.BeginObject()
                .Value("hosts", N)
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
                .EndObject();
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
