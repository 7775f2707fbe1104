/*
 * Makes a database attachment on a detached thread, so that the caller can stop waiting at a
 * deadline although the client call itself stays blocked. Start hands a shared attempt to that
 * thread, and Run takes it through probe, attach and dialect request, then stores the result and
 * marks the stage Ended. WaitUntil picks the result up. Abandon gives up an attempt still running
 * and tries to unblock its thread. FLock orders the two sides: whichever first sets FAbandoned or
 * Ended decides who owns the connection.
 */
#include "db/ib/IBAttach.h"

#include <atomic>
#include <thread>

#include "db/ib/IB.h"
#include "platform/DetachedThread.h"
#include "platform/Network.h"

namespace kelm {

namespace {

// Ample for one item: a code byte, two length bytes, up to the 8 value bytes that InfoValue
// accepts, and an end marker make 12.
constexpr short DialectAnswerSize = 32;

// Attempts given up whose thread has not ended.
std::atomic<int> StalledAttempts{0};

std::string ServerText(const TIBServerAddress &Server)
{
    return Server.Host + "/" + Server.Port;
}

// The value of an information item in an answer of isc_database_info;
// Default when the answer does not carry it.
int64_t InfoValue(const char *Answer, std::size_t Size, unsigned char Item, int64_t Default) noexcept
{
    // Each item is a code byte, a two-byte length with the low byte first, then the value, also
    // low byte first. Length bytes 4, 0 followed by 3, 0, 0, 0 give 3. Both bounds checks come
    // before the bytes are read, so a cut-off answer ends in Default.
    std::size_t I = 0;
    while (I < Size) {
        const auto Code = static_cast<unsigned char>(Answer[I++]);
        if (Code == isc_info_end || Code == isc_info_truncated || I + 2 > Size)
            break;
        const std::size_t Length = static_cast<unsigned char>(Answer[I]) |
                                   (static_cast<std::size_t>(static_cast<unsigned char>(Answer[I + 1])) << 8);
        I += 2;
        if (I + Length > Size)
            break;
        if (Code == Item && Length > 0 && Length <= 8) {
            uint64_t Value = 0;
            for (std::size_t K = 0; K < Length; ++K)
                Value |= static_cast<uint64_t>(static_cast<unsigned char>(Answer[I + K])) << (8 * K);
            return static_cast<int64_t>(Value);
        }
        I += Length;
    }
    return Default;
}

} // namespace

std::shared_ptr<TIBAttachAttempt> TIBAttachAttempt::Start(TRequest Request)
{
    // Attempts that a caller still waits for do not count here, just those given up. With four of
    // them still running, the next Start throws.
    if (StalledAttempts.load(std::memory_order_acquire) >= MaxStalledAttempts)
        throw EIBTimeoutError(std::to_string(MaxStalledAttempts) +
                              " connection attempts given up earlier have not ended yet");
    // The lambda holds its own reference, which keeps the attempt alive until Run returns, even
    // when the waiter has let go long before.
    auto Attempt = std::make_shared<TIBAttachAttempt>(std::move(Request));
    if (!StartDetachedThread([Attempt] { Attempt->Run(); }))
        throw EIBClientError("Cannot start a thread for the connection attempt");
    return Attempt;
}

std::optional<TIBAttachAttempt::TResult> TIBAttachAttempt::WaitUntil(TClock::time_point Deadline)
{
    std::unique_lock<std::mutex> Guard(FLock);
    // The predicate is tested before blocking, so an attempt that has ended, or a Wake that came
    // before this call, returns at once even with a deadline in the past.
    FChanged.wait_until(Guard, Deadline, [this] { return FStage == TStage::Ended || FWoken; });
    FWoken = false;
    if (FStage != TStage::Ended)
        return std::nullopt;
    // The result is moved out, so it can be taken once; this is why there may be one waiter.
    return std::move(FResult);
}

void TIBAttachAttempt::Wake() noexcept
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        // Set under the lock so that the wake cannot fall between the waiter's test of the
        // predicate and its going to sleep.
        FWoken = true;
    }
    FChanged.notify_all();
}

std::optional<std::string> TIBAttachAttempt::Abandon() noexcept
{
    try {
        std::unique_lock<std::mutex> Guard(FLock);
        if (FStage == TStage::Ended)
            return std::nullopt;
        // The mark and the count change in one hold of FLock. Run reads the mark under the same
        // lock before it lowers the count, so the two always balance.
        FAbandoned = true;
        StalledAttempts.fetch_add(1, std::memory_order_acq_rel);
        const std::optional<TIBServerAddress> &Server = FRequest.Server;
        switch (FStage) {
        case TStage::Probe:
            return Server ? "the server " + ServerText(*Server) + " did not take the connection"
                          : std::string("the attachment was not made");
        case TStage::Attach: {
            if (!Server)
                return std::string("the attachment was not completed");
            // Composed while the lock is held, because Run writes FAddress under it.
            const std::string Reason = "the server " + ServerText(*Server) + " (" + FAddress +
                                       ") took the connection but did not complete the attachment";
            // CutAttach locks FLock itself, and the mutex is not recursive.
            Guard.unlock();
            CutAttach();
            return Reason;
        }
        case TStage::Dialect: {
            // The attachment is made: ending it makes the request return.
            ISC_STATUS_ARRAY Status{};
            isc_db_handle Handle = FResult.Handle;
            IBApi().fb_cancel_operation(Status, &Handle, fb_cancel_abort);
            return std::string("the server did not answer the dialect request");
        }
        case TStage::Ended:
            break;
        }
    } catch (...) {
    }
    // When composing a text throws, the attempt is given up all the same: the mark and the count
    // were set before.
    return std::string("the attempt was given up");
}

void TIBAttachAttempt::CutAttach() noexcept
{
    TWaitingThreadId Thread = 0;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        Thread = FThread;
    }
    const TClock::time_point Until = TClock::now() + CutRetryTime;
    for (;;) {
        {
            // The thread's call stays the attach's until the stage moves on.
            const std::lock_guard<std::mutex> Guard(FLock);
            // Run needs FLock to leave the attach stage, so the stage cannot change between this
            // test and the shutdown of the socket.
            if (FStage != TStage::Attach)
                return;
            switch (ShutDownSocketWaitOf(Thread)) {
            case TSocketWaitCut::Cut:
            case TSocketWaitCut::Unsupported:
                return;
            case TSocketWaitCut::NotWaiting:
                break;
            }
        }
        // Looking every 2 ms for 100 ms makes about 50 tries at most. The sleep is outside the
        // lock, so that Run can move on meanwhile.
        if (TClock::now() >= Until)
            return; // not blocked on a socket of its own: it is left to end in its own time
        std::this_thread::sleep_for(CutRetryStep);
    }
}

void TIBAttachAttempt::Drop(isc_db_handle &Handle) noexcept
{
    if (Handle == 0)
        return;
    ISC_STATUS_ARRAY Status{};
    IBApi().isc_detach_database(Status, &Handle); // a failure leaves nothing usable either
    // Cleared even after a failed detach, which makes a second Drop of the same handle do nothing.
    Handle = 0;
}

// Moves the attempt on to Stage, unless it has been given up: then Ended.
TIBAttachAttempt::TStage TIBAttachAttempt::Advance(TStage Stage)
{
    const std::lock_guard<std::mutex> Guard(FLock);
    // Test and change share one hold of the lock. An attempt given up during the probe therefore
    // never begins the attach.
    if (!FAbandoned)
        FStage = Stage;
    return FAbandoned ? TStage::Ended : Stage;
}

void TIBAttachAttempt::Run() noexcept
{
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        // Recorded before any blocking call, since CutAttach finds the blocked socket through this
        // id.
        FThread = CurrentWaitingThreadId();
    }
    TResult Result;
    isc_db_handle Handle = 0;
    try {
        std::string Name = FRequest.DatabaseName;
        if (const std::optional<TIBServerAddress> &Server = FRequest.Server) {
            const TProbe Probe = ProbeTcpServer(Server->Host, Server->Port, Server->Family, FRequest.ConnectTimeout);
            if (Probe.Result == TProbeResult::TimedOut)
                throw EIBTimeoutError("the server " + ServerText(*Server) + " did not take the connection");
            // The client connects to the address that took the connection,
            // not to one of its own lookup. (A server that refused is left
            // to the client, which says why.)
            if (Probe.Result == TProbeResult::Accepted && !Probe.Host.empty()) {
                Name = WithServerHost(Name, *Server, Probe.Host);
                const std::lock_guard<std::mutex> Guard(FLock);
                FAddress = Probe.Host;
            }
        }
        if (Advance(TStage::Attach) == TStage::Attach) {
            ISC_STATUS_ARRAY Status{};
            if (IBApi().isc_attach_database(Status, static_cast<short>(Name.size()), Name.data(), &Handle,
                                            static_cast<short>(FRequest.DPB.size()), FRequest.DPB.data()) != 0) {
                Handle = 0;
                throw IBErrorFromStatus(Status);
            }
            bool Continue = false;
            {
                const std::lock_guard<std::mutex> Guard(FLock);
                FResult.Handle = Handle; // for Abandon's abort
                // An attempt given up during the attach skips the dialect request; its new handle
                // goes to the Drop at the end.
                Continue = !FAbandoned;
                if (Continue)
                    FStage = TStage::Dialect;
            }
            if (Continue) {
                const char Item = static_cast<char>(isc_info_db_sql_dialect);
                char Answer[DialectAnswerSize] = {};
                if (IBApi().isc_database_info(Status, &Handle, 1, &Item, DialectAnswerSize, Answer) != 0) {
                    const EIBInterBaseError Failure = IBErrorFromStatus(Status);
                    // Drop zeroes Handle, so the closing block neither publishes this connection
                    // nor detaches it twice.
                    Drop(Handle);
                    throw Failure;
                }
                Result.Dialect = InfoValue(Answer, sizeof Answer, isc_info_db_sql_dialect, 1);
            }
        }
    } catch (...) {
        // No exception may leave this noexcept thread function; the waiter gets it as part of the
        // result.
        Result.Failure = std::current_exception();
    }

    bool Abandoned = false;
    {
        const std::lock_guard<std::mutex> Guard(FLock);
        Abandoned = FAbandoned;
        // Ended and the result are set in one hold of the lock, so a waiter that sees Ended also
        // finds the result complete.
        FStage = TStage::Ended;
        if (!Abandoned) {
            Result.Handle = Handle;
            FResult = std::move(Result);
        }
    }
    if (Abandoned) {
        Drop(Handle); // no one takes a connection made after the deadline
        // Counted down after the detach, which may block too: until then the thread is still held.
        StalledAttempts.fetch_sub(1, std::memory_order_acq_rel);
    }
    FChanged.notify_all();
}

} // namespace kelm
