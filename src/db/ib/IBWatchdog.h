// The watchdog of a connection: ends a client request that is still blocked
// at its deadline by aborting the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelm {

// One thread per connection that sleeps while requests finish in time. A
// request that is still running at its deadline has its connection aborted
// (the client's fb_cancel_operation with fb_cancel_abort, through Abort),
// which makes the blocked call return with a network error; the connection
// is unusable afterwards.
//
// A request is armed by Begin and disarmed by End on the thread that makes
// it; requests of one connection never overlap (its users hold one lock).
// Begin and End cost a short lock and, only when the watchdog sleeps without
// a deadline, one wake-up. Every operation may be called from any thread.
class TIBWatchdog {
public:
    using TDuration = std::chrono::milliseconds;
    // Aborts every request of the connection Handle; called by the watchdog's
    // thread while the request it ends is still armed.
    using TAbort = void (*)(uint32_t Handle) noexcept;

    // Starts the thread. Throws std::system_error when it cannot start.
    TIBWatchdog(TAbort Abort, TDuration Timeout);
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
    // the message of an abandoned one; it must be a literal.
    void Begin(uint32_t Handle, const char *What);
    // Disarms it. True when the request was abandoned: its connection has
    // been aborted. Then *What and *Elapsed tell which request and after how
    // long.
    bool End(const char **What = nullptr, TDuration *Elapsed = nullptr);

private:
    using TClock = std::chrono::steady_clock;

    void Run() noexcept;
    TClock::time_point DeadlineLocked() const;

    const TAbort FAbort;
    mutable std::mutex FLock; // guards every field below
    std::condition_variable FWake;
    TDuration FTimeout;
    bool FShuttingDown = false;
    TClock::time_point FShutdownAt{};
    TDuration FGrace{};
    bool FArmed = false;
    uint64_t FRequest = 0; // counts Begin calls
    uint32_t FHandle = 0;
    const char *FWhat = "";
    TClock::time_point FBegun{};
    bool FAbandoned = false;
    TDuration FAbandonedAfter{};
    bool FIdle = false; // the thread waits without a deadline: Begin must wake it
    bool FStop = false;
    std::thread FThread; // last: starts once everything above is set
};

} // namespace kelm
