// The worker's drain rate for type-2 commands, each of which costs its
// "MSG: " log line, against the floor: the same number of open, append,
// close cycles of lines of the same bytes on the same file system (the
// module log's own folder), in the same run.
//
// A round holds the worker in the callback of a setup request, queues N
// 16-byte type-2 commands and a setup request behind them, lets the worker
// go and takes the time until the host has been woken by that last
// request's callback (where the worker is held again for the next round). The floor round follows at
// once. Rounds alternate, and the medians are reported.
//
//   bench_drain [--commands N] [--rounds R] [--out FILE]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr auto WaitTimeout = std::chrono::seconds(120);
constexpr std::size_t PayloadBytes = 15; // a 16-byte command

// The worker as the callback sees it: every call records its sender and
// time, then holds the worker until the next round lets it go.
struct TGate {
    std::mutex Lock; // guards everything below
    std::condition_variable Changed;
    uintptr_t Sender = 0;  // of the callback that holds the worker
    int64_t EnteredAt = 0; // NowNs() when it came
    bool Held = false;
    bool Release = false;
    bool Closing = false;
} Gate;

int32_t KELM_CALL HoldingCallback(uintptr_t Sender, const char *, const char *, int32_t, uintptr_t)
{
    const int64_t Now = NowNs();
    std::unique_lock<std::mutex> Guard(Gate.Lock);
    Gate.Sender = Sender;
    Gate.EnteredAt = Now;
    Gate.Held = true;
    Gate.Release = false;
    Gate.Changed.notify_all();
    Gate.Changed.wait_for(Guard, WaitTimeout, [] { return Gate.Release || Gate.Closing; });
    Gate.Held = false;
    return 0;
}

// Waits until the callback of Sender holds the worker; its arrival time.
int64_t WaitHeldBy(uintptr_t Sender)
{
    std::unique_lock<std::mutex> Guard(Gate.Lock);
    if (!Gate.Changed.wait_for(Guard, WaitTimeout, [&] { return Gate.Held && Gate.Sender == Sender; }))
        throw std::runtime_error("the worker did not reach the callback of request " + std::to_string(Sender));
    return Gate.EnteredAt;
}

void LetGo()
{
    {
        std::lock_guard<std::mutex> Guard(Gate.Lock);
        Gate.Release = true;
    }
    Gate.Changed.notify_all();
}

// N open-append-close cycles of Line on File; nanoseconds taken.
int64_t FloorRound(const std::string &File, const std::string &Line, int64_t N)
{
    const int64_t Start = NowNs();
    for (int64_t I = 0; I < N; ++I) {
        const int Fd = ::open(File.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (Fd < 0)
            throw std::runtime_error("cannot open " + File + ": " + std::strerror(errno));
        if (::write(Fd, Line.data(), Line.size()) < 0)
            throw std::runtime_error("cannot write " + File + ": " + std::strerror(errno));
        ::close(Fd);
    }
    return NowNs() - Start;
}

// The folder of the module log file of ModuleFile, found after its first line.
std::string ModuleLogFolder(const std::string &ModuleFile)
{
    const std::vector<std::string> Files = LogFiles(ProgramDir(), ModuleFile);
    if (Files.empty())
        throw std::runtime_error("no log file of " + ModuleFile);
    return std::filesystem::path(Files.back()).parent_path().string() + "/";
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const TOptions Options(argc, argv);
        const int64_t N = Options.Number("commands", 50000);
        const int Rounds = static_cast<int>(Options.Number("rounds", 5));
        const std::string ModuleFile = "KELMSetup_drain.so";

        RemoveLogFiles(ProgramDir(), ModuleFile);
        THostedModule Module(ProgramDir() + "work/drain/", ModuleFile);
        Module.WriteSettings(DBSettings("", "SYSDBA", "", 0));
        Module.Init(&HoldingCallback, 0);

        // The command: type 2, then 15 payload bytes. Its log line: the
        // time stamp, "MSG: ", the payload, CR LF.
        std::string Command(1, '\x02');
        Command.append(PayloadBytes, 'p');
        const std::string FloorLine = "12:00:00.000 MSG: " + Command.substr(1) + "\r\n";
        const std::string Request = "\x01Node=1";

        uintptr_t Sender = 1;
        Module.Command(Sender, Request.data(), static_cast<uint32_t>(Request.size()));
        WaitHeldBy(Sender);
        const std::string FloorFile = ModuleLogFolder(ModuleFile) + "floor_drain.log";

        std::vector<double> ModuleNs;
        std::vector<double> FloorNs;
        for (int Round = 0; Round < Rounds; ++Round) {
            for (int64_t I = 0; I < N; ++I)
                Module.Command(Sender, Command.data(), static_cast<uint32_t>(Command.size()));
            const uintptr_t Last = ++Sender;
            Module.Command(Last, Request.data(), static_cast<uint32_t>(Request.size()));
            const int64_t Start = NowNs();
            LetGo();
            WaitHeldBy(Last);
            const int64_t End = NowNs(); // the host has been woken with the request's reply
            ModuleNs.push_back(static_cast<double>(End - Start) / static_cast<double>(N));
            FloorNs.push_back(static_cast<double>(FloorRound(FloorFile, FloorLine, N)) / static_cast<double>(N));
            std::remove(FloorFile.c_str());
        }
        {
            std::lock_guard<std::mutex> Guard(Gate.Lock);
            Gate.Closing = true;
        }
        Gate.Changed.notify_all();
        Module.Finalize();
        RemoveLogFiles(ProgramDir(), ModuleFile);

        const double ModuleMedian = Median(ModuleNs);
        const double FloorMedian = Median(FloorNs);
        std::printf("drain: %lld type-2 commands per round, %d rounds, line of %zu bytes\n",
                    static_cast<long long>(N), Rounds, FloorLine.size());
        std::printf("  module  %8.0f commands/s  (%6.2f us per command)\n", 1e9 / ModuleMedian, ModuleMedian / 1e3);
        std::printf("  floor   %8.0f cycles/s    (%6.2f us per open-append-close)\n", 1e9 / FloorMedian,
                    FloorMedian / 1e3);
        std::printf("  module/floor time %.3f\n", ModuleMedian / FloorMedian);

        TJsonWriter Json;
        Json.BeginObject()
            .Value("commands_per_round", N)
            .Value("rounds", Rounds)
            .Value("line_bytes", static_cast<int64_t>(FloorLine.size()))
            .Value("module_per_s", 1e9 / ModuleMedian)
            .Value("floor_per_s", 1e9 / FloorMedian)
            .Value("module_ns", ModuleMedian)
            .Value("floor_ns", FloorMedian)
            .Value("ratio", ModuleMedian / FloorMedian)
            .BeginArray("module_round_ns");
        for (double X : ModuleNs)
            Json.Value({}, X);
        Json.EndArray().BeginArray("floor_round_ns");
        for (double X : FloorNs)
            Json.Value({}, X);
        Json.EndArray().EndObject();
        if (Options.Has("out"))
            Json.Save(Options.Text("out"));
        return 0;
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_drain: %s\n", Error.what());
        return 1;
    }
}
