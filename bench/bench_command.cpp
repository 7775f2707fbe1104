// Command_Plugin from the host's side: the time one host thread spends in
// the call, for 16-byte and 1 KiB commands from 1, 2, 4 and 8 host threads,
// into a module whose worker is busy (blocked in the host callback of a
// setup request, so the commands queue up behind it and are dropped by
// Finalize_Plugin afterwards).
//
// The floors, in the same binary: what the call must do at least, written
// without the module, in the shape of the module's one queue: the copy (one
// allocation), one std::mutex around a std::deque append, one
// std::condition_variable notify. "FloorShared" has every host thread post
// into one such queue, as the module's host threads do: the floor the
// module is judged against. "FloorPerThread" gives every host thread a
// queue of its own (its lock never contended), for reference: what the
// contention of one queue costs at all.
//
// Every run does a fixed number of calls (memory for the queued copies is
// bounded by it); the per-call figure is reported as real time per
// iteration times the thread count (Google Benchmark divides by the calls of
// all threads).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "support/HostedModule.h"
#include "support/ModuleLogs.h"
#include "support/Wait.h"

using namespace kelm::bench;
using namespace kelm::test;

namespace {

constexpr int64_t CallsSmall = 1000000; // per run, all threads together
constexpr int64_t CallsLarge = 250000;
constexpr auto EnterTimeout = std::chrono::seconds(20);

// The worker's state, as the blocking callback sees it.
struct TWorkerGate {
    std::mutex Lock; // guards both flags
    std::condition_variable Changed;
    bool Entered = false;
    bool Released = false;
} Gate;

int32_t KELM_CALL BlockingCallback(uintptr_t, const char *, const char *, int32_t, uintptr_t)
{
    std::unique_lock<std::mutex> Guard(Gate.Lock);
    Gate.Entered = true;
    Gate.Changed.notify_all();
    Gate.Changed.wait_for(Guard, std::chrono::minutes(5), [] { return Gate.Released; });
    return 0;
}

std::unique_ptr<THostedModule> Module;

void StartBusyModule(const benchmark::State &)
{
    {
        std::lock_guard<std::mutex> Guard(Gate.Lock);
        Gate.Entered = false;
        Gate.Released = false;
    }
    Module->Init(&BlockingCallback, 0);
    // An empty DBFile makes the query fail at once; the request then comes
    // back through the callback, which holds the worker.
    const char Request[] = "\x01Node=1";
    Module->Command(1, Request, sizeof Request - 1);
    std::unique_lock<std::mutex> Guard(Gate.Lock);
    if (!Gate.Changed.wait_for(Guard, EnterTimeout, [] { return Gate.Entered; }))
        throw std::runtime_error("the worker did not reach the callback");
}

void StopBusyModule(const benchmark::State &)
{
    // Finalize_Plugin sets the stop request and waits for the worker; the
    // worker is let go only after that (Finalize_Plugin has logged its
    // "finalizing" line), so it leaves without taking the queued commands,
    // which the stop drops (on this thread, as the floors free theirs).
    const auto Finalizing = [] {
        return CountLines(ReadLogMessages(ProgramDir(), Module->FileName()), "KELMSetupManager finalizing...");
    };
    const std::size_t Before = Finalizing();
    std::thread Releaser([&] {
        WaitUntil([&] { return Finalizing() > Before; }, std::chrono::seconds(20), std::chrono::milliseconds(1));
        {
            std::lock_guard<std::mutex> Guard(Gate.Lock);
            Gate.Released = true;
        }
        Gate.Changed.notify_all();
    });
    Module->Finalize();
    Releaser.join();
}

std::vector<char> CommandBuffer(int64_t Size)
{
    std::vector<char> Buffer(static_cast<std::size_t>(Size), 'c');
    Buffer[0] = 2;
    return Buffer;
}

void BM_Command(benchmark::State &State)
{
    const std::vector<char> Buffer = CommandBuffer(State.range(0));
    const Command_Plugin_Proc Command = Module->EntryPoints().Command();
    const auto Size = static_cast<uint32_t>(Buffer.size());
    const auto Sender = static_cast<uintptr_t>(State.thread_index() + 1);
    for (auto _ : State)
        benchmark::DoNotOptimize(Command(Sender, Buffer.data(), Size));
    State.SetBytesProcessed(State.iterations() * State.range(0));
}

// The floor's queue, in the shape of the module's: a deque of records under
// one std::mutex, and a std::condition_variable that a consumer would wait
// on. Each post makes the copy (with the zero byte after it), appends the
// record under the lock and notifies after the lock is let go.
struct TFloorMessage {
    uintptr_t Sender;
    std::unique_ptr<char[]> Data;
    uint32_t Size;
};

struct alignas(64) TFloorQueue {
    std::mutex Lock; // guards Messages
    std::condition_variable Changed;
    std::deque<TFloorMessage> Messages;

    void Post(uintptr_t Sender, const void *Data, uint32_t Size)
    {
        std::unique_ptr<char[]> Copy(new char[std::size_t{Size} + 1]);
        std::memcpy(Copy.get(), Data, Size);
        Copy[Size] = '\0';
        {
            std::lock_guard<std::mutex> Guard(Lock);
            Messages.push_back(TFloorMessage{Sender, std::move(Copy), Size});
        }
        Changed.notify_one();
    }

    // Drops the records on this thread, as the module's stop drops the
    // queued commands on the thread that finalizes.
    void Clear()
    {
        std::deque<TFloorMessage> Dropped;
        std::lock_guard<std::mutex> Guard(Lock);
        Dropped.swap(Messages);
    }
};

constexpr int MaxThreads = 8;
TFloorQueue FloorQueues[MaxThreads];

void ClearFloorQueues(const benchmark::State &)
{
    for (TFloorQueue &Queue : FloorQueues)
        Queue.Clear();
}

// Every host thread into one queue, as into the module: the floor that
// Command_Plugin is judged against.
void BM_FloorShared(benchmark::State &State)
{
    const std::vector<char> Buffer = CommandBuffer(State.range(0));
    const auto Size = static_cast<uint32_t>(Buffer.size());
    const auto Sender = static_cast<uintptr_t>(State.thread_index() + 1);
    TFloorQueue &Queue = FloorQueues[0];
    for (auto _ : State)
        Queue.Post(Sender, Buffer.data(), Size);
    State.SetBytesProcessed(State.iterations() * State.range(0));
}

// A queue of its own for every host thread, whose lock is never contended:
// for reference, what the calls cost without the one shared queue.
void BM_FloorPerThread(benchmark::State &State)
{
    const std::vector<char> Buffer = CommandBuffer(State.range(0));
    const auto Size = static_cast<uint32_t>(Buffer.size());
    const auto Sender = static_cast<uintptr_t>(State.thread_index() + 1);
    TFloorQueue &Queue = FloorQueues[State.thread_index()];
    for (auto _ : State)
        Queue.Post(Sender, Buffer.data(), Size);
    State.SetBytesProcessed(State.iterations() * State.range(0));
}

void Register(const char *Name, void (*Function)(benchmark::State &), void (*Setup)(const benchmark::State &),
              void (*Teardown)(const benchmark::State &), int Repetitions)
{
    for (const int64_t Size : {int64_t{16}, int64_t{1024}}) {
        for (const int Threads : {1, 2, 4, 8}) {
            const int64_t Calls = (Size <= 16 ? CallsSmall : CallsLarge) / Threads;
            benchmark::RegisterBenchmark(Name, Function)
                ->Arg(Size)
                ->Threads(Threads)
                ->Iterations(Calls)
                ->Repetitions(Repetitions)
                ->UseRealTime()
                ->Setup(Setup)
                ->Teardown(Teardown);
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    // --repetitions N (default 7) is read here; the rest goes to Google
    // Benchmark (--benchmark_out=..., --benchmark_filter=...).
    int Repetitions = 7;
    std::vector<char *> Args;
    for (int I = 0; I < argc; ++I) {
        const std::string Arg = argv[I];
        if (Arg.rfind("--repetitions=", 0) == 0)
            Repetitions = std::stoi(Arg.substr(14));
        else
            Args.push_back(argv[I]);
    }
    int ArgCount = static_cast<int>(Args.size());

    // Memory freed at the end of a run stays with the allocator, so that
    // every run, the module's and the floors', takes its blocks from memory
    // already mapped instead of from fresh pages; without fast bins the
    // freed blocks merge at once, so every run starts from the same heap.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_MXFAST, 0);

    try {
        const std::string Folder = ProgramDir() + "work/command/";
        Module = std::make_unique<THostedModule>(Folder, "KELMSetup_command.so");
        Module->WriteSettings(DBSettings("", "SYSDBA", "", 0));
    } catch (const std::exception &Error) {
        std::fprintf(stderr, "bench_command: %s\n", Error.what());
        return 1;
    }

    Register("Command", BM_Command, StartBusyModule, StopBusyModule, Repetitions);
    Register("FloorShared", BM_FloorShared, ClearFloorQueues, ClearFloorQueues, Repetitions);
    Register("FloorPerThread", BM_FloorPerThread, ClearFloorQueues, ClearFloorQueues, Repetitions);

    benchmark::Initialize(&ArgCount, Args.data());
    if (benchmark::ReportUnrecognizedArguments(ArgCount, Args.data()))
        return 2;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string LogFile = Module->FileName();
    Module.reset();
    RemoveLogFiles(ProgramDir(), LogFile);
    return 0;
}
