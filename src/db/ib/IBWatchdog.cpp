#include "db/ib/IBWatchdog.h"

#include <algorithm>

namespace kelm {

TIBWatchdog::TIBWatchdog(TAbort Abort, TDuration Timeout)
    : FAbort(Abort), FTimeout(Timeout), FThread(&TIBWatchdog::Run, this)
{
}

TIBWatchdog::~TIBWatchdog()
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FStop = true;
    }
    FWake.notify_one();
    FThread.join();
}

void TIBWatchdog::SetTimeout(TDuration Timeout)
{
    const std::lock_guard<std::mutex> Guard(FLock);
    FTimeout = Timeout;
}

TIBWatchdog::TDuration TIBWatchdog::Timeout() const
{
    const std::lock_guard<std::mutex> Guard(FLock);
    return FTimeout;
}

void TIBWatchdog::Shutdown(TDuration Grace)
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FShuttingDown = true;
        FShutdownAt = TClock::now();
        FGrace = Grace;
    }
    FWake.notify_one();
}

void TIBWatchdog::Begin(uint32_t Handle, const char *What)
{
    bool Wake = false;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        ++FRequest;
        FArmed = Handle != 0;
        FHandle = Handle;
        FWhat = What;
        FBegun = TClock::now();
        FAbandoned = false;
        Wake = FArmed && FIdle;
    }
    if (Wake)
        FWake.notify_one();
}

bool TIBWatchdog::End(const char **What, TDuration *Elapsed)
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FArmed = false;
        if (!FAbandoned)
            return false;
        FAbandoned = false;
        if (What != nullptr)
            *What = FWhat;
        if (Elapsed != nullptr)
            *Elapsed = FAbandonedAfter;
    }
    // The thread waits for this request's end after an abort.
    FWake.notify_one();
    return true;
}

TIBWatchdog::TClock::time_point TIBWatchdog::DeadlineLocked() const
{
    TClock::time_point Deadline = FBegun + FTimeout;
    if (FShuttingDown)
        Deadline = std::min(Deadline, std::max(FBegun, FShutdownAt) + FGrace);
    return Deadline;
}

// The thread sleeps without a deadline while nothing is armed, and otherwise
// until the deadline of the request that was armed when it looked. Requests
// that begin and end in between are not seen at all: waking for each would
// cost a thread switch per request.
void TIBWatchdog::Run() noexcept
{
    std::unique_lock<std::mutex> Guard(FLock);
    while (!FStop) {
        if (!FArmed) {
            FIdle = true;
            FWake.wait(Guard, [this] { return FStop || FArmed; });
            FIdle = false;
            continue;
        }
        const uint64_t Request = FRequest;
        const TClock::time_point Deadline = DeadlineLocked();
        const TClock::time_point Now = TClock::now();
        if (Now < Deadline) {
            // Woken early only by Shutdown or the stop; a later request is
            // looked at when this deadline comes.
            FWake.wait_until(Guard, Deadline);
            continue;
        }
        // The request is still blocked at its deadline. The lock stays held,
        // so End cannot return (and the connection cannot go away) before the
        // abort is done.
        FAbort(FHandle);
        FAbandoned = true;
        FAbandonedAfter = std::chrono::duration_cast<TDuration>(Now - FBegun);
        FWake.wait(Guard, [this, Request] { return FStop || !FArmed || FRequest != Request; });
    }
}

} // namespace kelm
