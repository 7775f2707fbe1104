// The counting semaphore, the re-entrant lock and the thread object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/SyncObjs.h"
#include "rtl/Thread.h"

namespace kelm {
namespace {

constexpr int32_t ModuleMaximum = 2147483647; // the queue semaphore's maximum
// Long enough that a correct wake-up always comes first; a test that waits
// this long has already failed.
constexpr uint32_t GenerousWaitMs = 30000;

TEST(Semaphore, CountsReleasesAndWaits)
{
    TSemaphore Semaphore(2, 3);
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Signaled);
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Signaled);
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Timeout);

    EXPECT_TRUE(Semaphore.Release());
    EXPECT_TRUE(Semaphore.Release());
    EXPECT_TRUE(Semaphore.Release());
    EXPECT_FALSE(Semaphore.Release()); // at the maximum: nothing changes
    for (int I = 0; I < 3; ++I)
        EXPECT_EQ(Semaphore.WaitFor(10), TWaitResult::Signaled) << I;
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Timeout);
}

TEST(Semaphore, TimedWaitOnAnEmptySemaphoreTimesOut)
{
    TSemaphore Semaphore(0, ModuleMaximum);
    EXPECT_EQ(Semaphore.WaitFor(1), TWaitResult::Timeout);
    EXPECT_EQ(Semaphore.WaitFor(30), TWaitResult::Timeout);
    EXPECT_EQ(Semaphore.WaitFor(1001), TWaitResult::Timeout); // over a full second
    // a count released after the time-outs is still there to take
    EXPECT_TRUE(Semaphore.Release());
    EXPECT_EQ(Semaphore.WaitFor(30), TWaitResult::Signaled);
}

TEST(Semaphore, ReleaseAtTheModuleMaximumFails)
{
    TSemaphore Full(ModuleMaximum, ModuleMaximum);
    EXPECT_FALSE(Full.Release());
    EXPECT_EQ(Full.WaitFor(0), TWaitResult::Signaled);
    EXPECT_TRUE(Full.Release());
    EXPECT_FALSE(Full.Release());

    TSemaphore One(0, 1);
    EXPECT_TRUE(One.Release());
    EXPECT_FALSE(One.Release());
}

TEST(Semaphore, ConcurrentReleasesNeverPassTheMaximum)
{
    constexpr int32_t Maximum = 100;
    TSemaphore Semaphore(0, Maximum);
    std::atomic<int> Succeeded{0};
    std::vector<std::thread> Threads;
    for (int T = 0; T < 8; ++T)
        Threads.emplace_back([&] {
            for (int I = 0; I < 50; ++I)
                if (Semaphore.Release())
                    ++Succeeded;
        });
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(Succeeded.load(), Maximum);
    int Taken = 0;
    while (Semaphore.WaitFor(0) == TWaitResult::Signaled)
        ++Taken;
    EXPECT_EQ(Taken, Maximum);
}

TEST(Semaphore, InvalidCountsAreRefused)
{
    struct Case {
        int32_t Initial;
        int32_t Maximum;
    };
    const Case Cases[] = {{0, 0}, {-1, 5}, {6, 5}, {0, -1}};
    for (const Case &C : Cases)
        EXPECT_THROW(TSemaphore(C.Initial, C.Maximum), std::system_error) << C.Initial << "/" << C.Maximum;
}

TEST(Semaphore, ReleaseWakesAWaiterOnAnotherThread)
{
    TSemaphore Semaphore(0, ModuleMaximum);
    std::promise<void> Waiting;
    auto Result = std::async(std::launch::async, [&] {
        Waiting.set_value();
        return Semaphore.WaitFor(GenerousWaitMs);
    });
    Waiting.get_future().wait();
    EXPECT_TRUE(Semaphore.Release());
    EXPECT_EQ(Result.get(), TWaitResult::Signaled);
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Timeout); // the waiter took the one count
}

TEST(Semaphore, EachReleaseWakesOneOfManyWaiters)
{
    constexpr int Waiters = 6;
    TSemaphore Semaphore(0, ModuleMaximum);
    std::vector<std::future<TWaitResult>> Results;
    for (int I = 0; I < Waiters; ++I)
        Results.push_back(std::async(std::launch::async, [&] { return Semaphore.WaitFor(GenerousWaitMs); }));
    for (int I = 0; I < Waiters; ++I)
        EXPECT_TRUE(Semaphore.Release());
    for (auto &Result : Results)
        EXPECT_EQ(Result.get(), TWaitResult::Signaled);
    EXPECT_EQ(Semaphore.WaitFor(0), TWaitResult::Timeout);
}

TEST(CriticalSection, IsReEntrantAndExcludesOtherThreads)
{
    TCriticalSection Lock;
    long Counter = 0; // guarded by Lock
    auto Work = [&] {
        for (int I = 0; I < 20000; ++I) {
            const TCriticalSectionGuard Outer(Lock);
            const TCriticalSectionGuard Inner(Lock); // the holder enters again
            Lock.Enter();
            ++Counter;
            Lock.Leave();
        }
    };
    std::vector<std::thread> Threads;
    for (int T = 0; T < 4; ++T)
        Threads.emplace_back(Work);
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(Counter, 4 * 20000);

    // Entered twice and left twice, the lock is free for another thread.
    Lock.Enter();
    Lock.Enter();
    Lock.Leave();
    Lock.Leave();
    auto Other = std::async(std::launch::async, [&] {
        const TCriticalSectionGuard Guard(Lock);
        return true;
    });
    EXPECT_TRUE(Other.get());
}

// Records what Execute did, in counters that outlive the object. Execute
// runs until the stop request unless told to return at once or to throw.
class TProbeThread : public TThread {
public:
    enum class TBehaviour { UntilTerminated, ReturnAtOnce, Throw };

    TProbeThread(TBehaviour Behaviour, std::atomic<int> &Runs)
        : TThread(true), FBehaviour(Behaviour), FRuns(Runs)
    {
    }
    ~TProbeThread() override
    {
        Terminate();
        WaitFor();
    }

    std::atomic<bool> SawTerminated{false};
    std::promise<void> Started;

protected:
    void Execute() override
    {
        ++FRuns;
        Started.set_value();
        if (FBehaviour == TBehaviour::Throw)
            throw std::runtime_error("out of Execute");
        if (FBehaviour == TBehaviour::ReturnAtOnce)
            return;
        while (!Terminated())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SawTerminated = true;
    }

private:
    const TBehaviour FBehaviour;
    std::atomic<int> &FRuns;
};

using TBehaviour = TProbeThread::TBehaviour;

TEST(Thread, SuspendedThreadRunsOnlyAfterResume)
{
    std::atomic<int> Runs{0};
    TProbeThread Thread(TBehaviour::UntilTerminated, Runs);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Runs.load(), 0);

    Thread.Resume();
    Thread.Started.get_future().wait();
    EXPECT_EQ(Runs.load(), 1);
    EXPECT_FALSE(Thread.SawTerminated.load());

    Thread.Resume(); // a second Resume does nothing
    Thread.Terminate();
    Thread.WaitFor();
    EXPECT_TRUE(Thread.SawTerminated.load());
    EXPECT_EQ(Runs.load(), 1);
    Thread.WaitFor(); // waiting for an ended thread returns at once
}

TEST(Thread, DestroyedWithoutResumeRunsNothing)
{
    std::atomic<int> Runs{0};
    {
        TProbeThread Thread(TBehaviour::ReturnAtOnce, Runs);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The destructor has joined the system thread: Execute can no longer run.
    EXPECT_EQ(Runs.load(), 0);
}

TEST(Thread, WaitForWithoutResumeEndsTheThreadUnrun)
{
    std::atomic<int> Runs{0};
    {
        TProbeThread Thread(TBehaviour::ReturnAtOnce, Runs);
        Thread.WaitFor();
        Thread.Resume(); // too late: the thread has ended
        EXPECT_FALSE(Thread.IsCurrentThread());
    }
    EXPECT_EQ(Runs.load(), 0);
}

TEST(Thread, WaitForReturnsWhenExecuteEnds)
{
    const TBehaviour Cases[] = {TBehaviour::ReturnAtOnce, TBehaviour::Throw};
    for (const TBehaviour Behaviour : Cases) {
        std::atomic<int> Runs{0};
        TProbeThread Thread(Behaviour, Runs);
        Thread.Resume();
        Thread.WaitFor(); // no Terminate needed: Execute returns (or throws) by itself
        EXPECT_EQ(Runs.load(), 1);
        EXPECT_FALSE(Thread.Terminated());
    }
}

TEST(Thread, SeveralThreadsMayWaitAtOnce)
{
    std::atomic<int> Runs{0};
    TProbeThread Thread(TBehaviour::UntilTerminated, Runs);
    Thread.Resume();
    Thread.Started.get_future().wait();
    std::vector<std::future<void>> Waiters;
    for (int I = 0; I < 3; ++I)
        Waiters.push_back(std::async(std::launch::async, [&] { Thread.WaitFor(); }));
    Thread.Terminate();
    for (auto &Waiter : Waiters)
        Waiter.get();
    EXPECT_TRUE(Thread.SawTerminated.load());
}

// A thread that tells whether IsCurrentThread is true on it.
class TSelfCheckThread : public TThread {
public:
    TSelfCheckThread() : TThread(true) {}
    ~TSelfCheckThread() override { WaitFor(); }
    std::atomic<bool> OnOwnThread{false};

protected:
    void Execute() override { OnOwnThread = IsCurrentThread(); }
};

TEST(Thread, KnowsItsOwnThread)
{
    TSelfCheckThread Thread;
    Thread.Resume();
    Thread.WaitFor();
    EXPECT_TRUE(Thread.OnOwnThread.load());
    EXPECT_FALSE(Thread.IsCurrentThread());
}

} // namespace
} // namespace kelm
