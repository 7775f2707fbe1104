// The watchdog of a connection: ends a client request that is still blocked
// at its deadline, first by cancelling it, then by aborting the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "db/ib/IBShutdown.h"

namespace kelm {

// One thread per connection that sleeps while requests finish in time. A
// request that is still running at its deadline is cancelled (the client's
// fb_cancel_operation with fb_cancel_raise): a server that is alive ends
// it at once with an error, and the connection stays usable. A request
// still running CancelGrace after that has its connection aborted
// (fb_cancel_abort), which makes the blocked call return with a network
// error; the connection is unusable afterwards. A request past the
// deadline of a shutdown is aborted at once.
//
// A request is armed by Begin and disarmed by End on the thread that makes
// it; requests of one connection never overlap (its users hold one lock).
// Begin and End cost a short lock and, only when the watchdog sleeps without
// a deadline, one wake-up. Every operation may be called from any thread.
class TIBWatchdog {
public:
    using TDuration = std::chrono::milliseconds;
    enum class TStop { Cancel, Abort };
    // Ends the request running on the connection Handle as How says; called
    // by the watchdog's thread while that request is still armed.
    using TInterrupt = void (*)(uint32_t Handle, TStop How) noexcept;

    // How a request ended: in time, cancelled at its deadline (it ended
    // within the grace), or abandoned (its connection aborted).
    enum class TEnd { InTime, Cancelled, Abandoned };
    struct TOutcome {
        TEnd End = TEnd::InTime;
        const char *What = ""; // the request, as Begin named it
        TDuration Elapsed{};   // from its beginning to its first interruption
    };

    // Starts the thread. Throws std::system_error when it cannot start.
    TIBWatchdog(TInterrupt Interrupt, TDuration Timeout, TDuration CancelGrace);
    // Stops and joins the thread.
    ~TIBWatchdog();
    TIBWatchdog(const TIBWatchdog &) = delete;
    TIBWatchdog &operator=(const TIBWatchdog &) = delete;

    // The time a request may take; for requests that begin from now on.
    void SetTimeout(TDuration Timeout);
    TDuration Timeout() const;
    // From now on no request runs longer than Grace past the later of its
    // own beginning and this call, the one running now included.
    void Shutdown(TDuration Grace);

    // Arms the watchdog for one request of the connection Handle (nothing is
    // armed for 0, a connection not yet made). What names the request for
    // the message of an interrupted one; it must be a literal.
    void Begin(uint32_t Handle, const char *What);
    // Disarms it, and says how it ended.
    TOutcome End();

private:
    using TClock = std::chrono::steady_clock;

    void Run() noexcept;
    // The time at which the armed request is to be interrupted next, and
    // whether that is by the abort.
    TClock::time_point DeadlineLocked(bool &Abort) const;

    const TInterrupt FInterrupt;
    const TDuration FCancelGrace;
    mutable std::mutex FLock; // guards every field below
    std::condition_variable FWake;
    TDuration FTimeout;
    TIBShutdown FShutdown;
    bool FArmed = false;
    uint64_t FRequest = 0; // counts Begin calls
    uint32_t FHandle = 0;
    const char *FWhat = "";
    TClock::time_point FBegun{};
    TEnd FEnd = TEnd::InTime; // how far the armed request has been interrupted
    TClock::time_point FCancelledAt{};
    TDuration FInterruptedAfter{};
    bool FIdle = false; // the thread waits without a deadline: Begin must wake it
    bool FStop = false;
    std::thread FThread; // last: starts once everything above is set
};

} // namespace kelm
