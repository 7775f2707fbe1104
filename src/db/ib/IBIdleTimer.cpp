/*
 * Runs a thread that sleeps on a condition variable until a steady-clock deadline and then calls
 * the connection's IdleTick. SetPeriod and Stop change the shared state under the wait mutex and
 * then notify, so the thread cannot miss a change between testing its condition and falling
 * asleep. The mutex is released during a tick, so neither call waits for one.
 */
#include "db/ib/IBIdleTimer.h"

#include <chrono>

#include "db/ib/IBDatabase.h"

namespace kelm {

TIBIdleTimer::TIBIdleTimer(TIBDatabase &Database, TCriticalSection *Lock, int32_t Period)
    : TThread(true), FDatabase(Database), FLock(Lock), FPeriod(Period)
{
    Resume();
}

TIBIdleTimer::~TIBIdleTimer()
{
    Stop();
    WaitFor();
}

void TIBIdleTimer::SetPeriod(int32_t Period)
{
    {
        std::lock_guard<std::mutex> Guard(FWaitLock);
        FPeriod = Period;
        FRestart = true;
    }
    FWake.notify_all();
}

void TIBIdleTimer::Stop() noexcept
{
    {
        std::lock_guard<std::mutex> Guard(FWaitLock);
        Terminate();
    }
    FWake.notify_all();
}

void TIBIdleTimer::Execute()
{
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> Wait(FWaitLock);
    Clock::time_point Due = Clock::now() + std::chrono::milliseconds(FPeriod);
    while (!Terminated()) {
        if (FWake.wait_until(Wait, Due, [this] { return Terminated() || FRestart; })) {
            if (FRestart) {
                FRestart = false;
                Due = Clock::now() + std::chrono::milliseconds(FPeriod);
            }
            continue;
        }
        Wait.unlock();
        Tick();
        Wait.lock();
        // Counted from the last deadline, so ticks do not drift: with period 1000, a tick due at
        // 5000 and done at 5200 is followed at 6000, one done at 6300 at 7300.
        Due += std::chrono::milliseconds(FPeriod);
        const Clock::time_point Now = Clock::now();
        if (Due < Now)
            Due = Now + std::chrono::milliseconds(FPeriod);
    }
    FFinished.store(true, std::memory_order_release);
}

void TIBIdleTimer::Tick() noexcept
{
    if (FLock == nullptr) {
        if (!Terminated())
            FDatabase.IdleTick();
        return;
    }
    TCriticalSectionGuard Guard(*FLock);
    if (!Terminated())
        FDatabase.IdleTick();
}

} // namespace kelm
