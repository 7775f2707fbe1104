// A connection attempt on a thread of its own: the probe of a TCP server,
// the attach and the dialect request, which the connecting thread waits for
// no longer than it chooses. Shared by the implementation files of the
// database components only (it includes the client's declarations).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/ib/IBInternal.h"
#include "platform/Network.h"
#include "platform/SocketWait.h"

namespace kelm {

// One attempt, shared by the thread that waits for it and the detached
// thread that makes it; whichever lets go last frees it. The attempt thread
// touches nothing but this object, so the connection that started it may
// be gone before it ends.
class TIBAttachAttempt {
public:
    using TClock = std::chrono::steady_clock;

    struct TRequest {
        std::string DatabaseName;
        std::string DPB;
        std::optional<TIBServerAddress> Server; // probed first when set
        std::chrono::milliseconds ConnectTimeout;
    };

    // What an attempt that has ended leaves: a connection and its dialect,
    // or the failure (EIBInterBaseError, or EIBTimeoutError when the server
    // was still being probed at the deadline).
    struct TResult {
        isc_db_handle Handle = 0;
        int64_t Dialect = 1;
        std::exception_ptr Failure;
    };

    // Starts Request on a detached thread. Throws EIBClientError when no
    // thread can be started, and EIBTimeoutError when MaxStalledAttempts
    // attempts given up earlier are still running.
    static std::shared_ptr<TIBAttachAttempt> Start(TRequest Request);

    explicit TIBAttachAttempt(TRequest Request) : FRequest(std::move(Request)) {}
    TIBAttachAttempt(const TIBAttachAttempt &) = delete;
    TIBAttachAttempt &operator=(const TIBAttachAttempt &) = delete;

    // Waits until the attempt has ended, Deadline has passed or Wake was
    // called. The result once ended, none otherwise. One waiter.
    std::optional<TResult> WaitUntil(TClock::time_point Deadline);
    // Makes the waiter look at its deadline again. Any thread.
    void Wake() noexcept;
    // Gives up an attempt that has not ended: an attach in progress over the
    // network has the socket that the attempt's thread is blocked on shut
    // down (where the system tells exactly which one that is, and only
    // that one), so that its thread ends at once instead of waiting on a
    // server that stopped answering; a dialect request in progress is
    // aborted; a connection made from now on is dropped by the attempt's
    // own thread. Why it had not ended, for the log line; none when it has
    // ended after all (WaitUntil then gives its result at once). Waits at
    // most CutRetryTime for the thread to be blocked on its socket.
    std::optional<std::string> Abandon() noexcept;

    // Attempts given up and not ended, above which no new one is started: a
    // server frozen in the middle of an attach holds a thread each.
    static constexpr int MaxStalledAttempts = 4;
    // How long Abandon looks for the attach's thread blocked on its socket
    // (it may be between two calls), and how often.
    static constexpr std::chrono::milliseconds CutRetryTime{100};
    static constexpr std::chrono::milliseconds CutRetryStep{2};

private:
    enum class TStage { Probe, Attach, Dialect, Ended };

    void Run() noexcept;
    TStage Advance(TStage Stage);
    void Drop(isc_db_handle &Handle) noexcept;
    // Shuts down the socket that the thread's attach is blocked on, while
    // the attempt is still in the attach. Without FLock.
    void CutAttach() noexcept;

    const TRequest FRequest;
    std::mutex FLock; // guards every field below
    std::condition_variable FChanged;
    TStage FStage = TStage::Probe;
    bool FWoken = false;
    bool FAbandoned = false;
    std::string FAddress; // the server's numeric address once probed
    TWaitingThreadId FThread = 0; // the attempt's thread, once it runs
    TResult FResult;
};

} // namespace kelm
