// The thread behind a connection's idle timer. Shared by the implementation
// files of the database components only.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/SyncObjs.h"
#include "rtl/Thread.h"

namespace kelm {

class TIBDatabase;

// Ticks every period until stopped; each tick holds the connection's timer
// lock and does nothing once the timer is stopped, so a stopped timer
// waiting for the lock never touches the connection again.
class TIBIdleTimer final : public TThread {
public:
    // Starts ticking every Period milliseconds. Throws std::system_error
    // when the thread cannot start.
    TIBIdleTimer(TIBDatabase &Database, TCriticalSection *Lock, int32_t Period);
    // Stops the timer and waits for a tick in progress.
    ~TIBIdleTimer() override;

    // The next tick comes a whole Period after this call.
    void SetPeriod(int32_t Period);
    // No tick after the one in progress; the thread ends soon after.
    void Stop() noexcept;
    // True once the thread needs neither the lock nor the connection any more.
    bool Finished() const noexcept { return FFinished.load(std::memory_order_acquire); }

protected:
    void Execute() override;

private:
    void Tick() noexcept;

    TIBDatabase &FDatabase;
    TCriticalSection *FLock;
    std::mutex FWaitLock; // guards FPeriod and FRestart; Stop sets the stop request under it
    std::condition_variable FWake;
    int32_t FPeriod;
    bool FRestart = false;
    std::atomic<bool> FFinished{false};
};

} // namespace kelm
