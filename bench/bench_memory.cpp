// Resident size of kelm-host with the module loaded and idle, and after
// 1,000,000 commands. The host and a copy of the module run in a folder of
// their own; the host reads type-2 commands (no database work) from its
// standard input, one a line, and hands each to Command_Plugin. They are fed
// in batches, each once the worker has logged the one before ("MSG: " lines
// of known length), so the queue holds at most one batch: what is measured
// is what handling the commands leaves behind, not a backlog.
//
//   bench_memory [--commands N] [--batch B] [--out FILE]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "support/ChildProcess.h"
#include "support/ModuleLogs.h"
#include "support/TestFiles.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr std::size_t PayloadBytes = 15; // a 16-byte command
constexpr std::size_t LineBytes = 13 + 5 + PayloadBytes + 2; // stamp, "MSG: ", payload, CR LF
constexpr auto BatchTimeout = std::chrono::seconds(60);
constexpr auto SettleTime = std::chrono::milliseconds(1500);

struct TMemory {
    int64_t RssKiB;
    int64_t HwmKiB;
};

TMemory Read(int Pid)
{
    return {ProcStatusKiB(Pid, "VmRSS"), ProcStatusKiB(Pid, "VmHWM")};
}

// Waits until the module's log in Folder holds Bytes bytes or more.
void WaitForLog(const std::string &Folder, uint64_t Bytes)
{
    const auto Deadline = std::chrono::steady_clock::now() + BatchTimeout;
    while (LogFileBytes(Folder, "KELMSetup.so") < Bytes) {
        if (std::chrono::steady_clock::now() > Deadline)
            throw std::runtime_error("the worker did not log its commands in time");
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}


struct TRun {
    TMemory Idle;
    TMemory After;
    double Seconds;
    int Status;
};

// One kelm-host: its memory when idle, then after N commands fed in
// batches of Batch (each once the one before has been logged), or all at
// once when Batch is 0.
TRun RunHost(const std::string &Folder, int64_t N, int64_t Batch)
{
    namespace fs = std::filesystem;
    std::error_code Ignored;
    fs::remove_all(Folder, Ignored);
    fs::create_directories(Folder);
    CopyFile(KELM_HOST_PATH, Folder + "kelm-host");
    CopyFile(KELM_MODULE_PATH, Folder + "KELMSetup.so");
    WriteFile(Folder + "KELMSetup.ini", DBSettings("", "SYSDBA", "", 0));

    TRun Run{};
    TChildProcess Host({Folder + "kelm-host", "--type", "2", Folder + "KELMSetup.so"},
                       {.Output = TChildProcess::TOutput::Discard, .WorkDir = Folder});
    // Started once its start-up lines are in the log and it has settled.
    WaitForLog(Folder, 1);
    std::this_thread::sleep_for(SettleTime);
    Run.Idle = Read(Host.Pid());
    const uint64_t Start = LogFileBytes(Folder, "KELMSetup.so");

    const std::string Line = std::string(PayloadBytes, 'p') + "\n";
    const int64_t Chunk = Batch > 0 ? Batch : 4096;
    std::string Lines;
    for (int64_t I = 0; I < Chunk; ++I)
        Lines += Line;
    int64_t Sent = 0;
    const int64_t Begin = NowNs();
    while (Sent < N) {
        const int64_t Count = std::min(Chunk, N - Sent);
        if (!Host.Write(std::string_view(Lines).substr(0, static_cast<std::size_t>(Count) * Line.size())))
            throw std::runtime_error("kelm-host stopped reading");
        Sent += Count;
        if (Batch > 0)
            WaitForLog(Folder, Start + static_cast<uint64_t>(Sent) * LineBytes);
    }
    WaitForLog(Folder, Start + static_cast<uint64_t>(N) * LineBytes);
    Run.Seconds = static_cast<double>(NowNs() - Begin) / 1e9;
    std::this_thread::sleep_for(SettleTime);
    Run.After = Read(Host.Pid());
    Host.CloseInput();
    Run.Status = Host.Wait(std::chrono::seconds(30));
    fs::remove_all(Folder, Ignored);
    return Run;
}

void Print(const char *What, const TRun &Run)
{
    std::printf("  %-28s idle VmRSS %6lld KiB VmHWM %6lld KiB | after VmRSS %6lld KiB VmHWM %7lld KiB | "
                "growth RSS %+.2f MiB, peak %+.2f MiB (%.1f s)\n",
                What, static_cast<long long>(Run.Idle.RssKiB), static_cast<long long>(Run.Idle.HwmKiB),
                static_cast<long long>(Run.After.RssKiB), static_cast<long long>(Run.After.HwmKiB),
                static_cast<double>(Run.After.RssKiB - Run.Idle.RssKiB) / 1024.0,
                static_cast<double>(Run.After.HwmKiB - Run.Idle.HwmKiB) / 1024.0, Run.Seconds);
}

void WriteRun(TJsonWriter &Json, std::string_view Key, const TRun &Run)
{
    Json.BeginObject(Key)
        .Value("seconds", Run.Seconds)
        .Value("idle_rss_kib", Run.Idle.RssKiB)
        .Value("idle_hwm_kib", Run.Idle.HwmKiB)
        .Value("after_rss_kib", Run.After.RssKiB)
        .Value("after_hwm_kib", Run.After.HwmKiB)
        .Value("rss_growth_mib", static_cast<double>(Run.After.RssKiB - Run.Idle.RssKiB) / 1024.0)
        .Value("hwm_growth_mib", static_cast<double>(Run.After.HwmKiB - Run.Idle.HwmKiB) / 1024.0)
        .Value("host_exit", Run.Status)
        .EndObject();
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const int64_t N = Options.Number("commands", 1000000);
        const int64_t Batch = Options.Number("batch", 500);
        const std::string Folder = ProgramDir() + "work/memory/";

        const TRun Paced = RunHost(Folder, N, Batch);
        // The same commands written as fast as the host reads them: the
        // queue's backlog, held until the worker takes it, shows in the peak.
        const TRun Unpaced = RunHost(Folder, N, 0);

        std::printf("kelm-host memory, %lld type-2 commands of 16 bytes:\n", static_cast<long long>(N));
        Print(("in batches of " + std::to_string(Batch) + ":").c_str(), Paced);
        Print("all at once (backlog):", Unpaced);
        TJsonWriter Json;
        Json.BeginObject().Value("commands", N).Value("batch", Batch);
        WriteRun(Json, "paced", Paced);
        WriteRun(Json, "unpaced", Unpaced);
        Json.EndObject();
        if (Options.Has("out"))
            Json.Save(Options.Text("out"));
        return Paced.Status == 0 && Unpaced.Status == 0 ? 0 : 1;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_memory: %s\n", Error.what());
        return 1;
    }
}
