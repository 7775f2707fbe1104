#include "db/ib/IBWatchdog.h"

namespace kelm {

TIBWatchdog::TIBWatchdog(TInterrupt Interrupt, TDuration Timeout, TDuration CancelGrace)
    : FInterrupt(Interrupt), FCancelGrace(CancelGrace), FTimeout(Timeout), FThread(&TIBWatchdog::Run, this)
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
        FShutdown.Begin(TClock::now(), Grace);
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
        FEnd = TEnd::InTime;
        Wake = FArmed && FIdle;
    }
    if (Wake)
        FWake.notify_one();
}

TIBWatchdog::TOutcome TIBWatchdog::End()
{
    TOutcome Outcome;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        FArmed = false;
        if (FEnd == TEnd::InTime)
            return Outcome;
        Outcome = TOutcome{FEnd, FWhat, FInterruptedAfter};
        FEnd = TEnd::InTime;
    }
    // The thread waits for this request's end after an interruption.
    FWake.notify_one();
    return Outcome;
}

TIBWatchdog::TClock::time_point TIBWatchdog::DeadlineLocked(bool &Abort) const
{
    // The cancel at the request's deadline, the abort a grace later; a
    // shutdown's deadline ends it at once.
    Abort = FEnd != TEnd::InTime;
    TClock::time_point Deadline = Abort ? FCancelledAt + FCancelGrace : FBegun + FTimeout;
    if (const auto Stop = FShutdown.Bound(FBegun); Stop && *Stop <= Deadline) {
        Deadline = *Stop;
        Abort = true;
    }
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
        bool Abort = false;
        const TClock::time_point Deadline = DeadlineLocked(Abort);
        const TClock::time_point Now = TClock::now();
        if (Now < Deadline) {
            // Woken early only by Shutdown, the stop or the request's end; a
            // later request is looked at when this deadline comes.
            FWake.wait_until(Guard, Deadline);
            continue;
        }
        // The request is still blocked at its deadline. The lock stays held,
        // so End cannot return (and the connection cannot go away) before the
        // interruption is done.
        if (FEnd == TEnd::InTime)
            FInterruptedAfter = std::chrono::duration_cast<TDuration>(Now - FBegun);
        FInterrupt(FHandle, Abort ? TStop::Abort : TStop::Cancel);
        if (!Abort) {
            FEnd = TEnd::Cancelled;
            FCancelledAt = Now;
            continue;
        }
        FEnd = TEnd::Abandoned;
        FWake.wait(Guard, [this, Request] { return FStop || !FArmed || FRequest != Request; });
    }
}

} // namespace kelm
