/*
 * Keeps one connection with its transaction and statement handles, and bounds the time that its
 * client calls may take. Open hands the attach to a TIBAttachAttempt and waits for it up to a
 * deadline that Shutdown can bring forward from another thread. Requests on the open connection
 * run through TImpl::Request under a watchdog, which interrupts them through InterruptConnection.
 * Failures that show the connection to be lost, failed connection tests and idle ticks all end in
 * ForceClose, which leaves every handle zero.
 */
#include "db/ib/IBDatabase.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "db/ib/IB.h"
#include "db/ib/IBAttach.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBIntf.h"

namespace kelm {

namespace {

constexpr const char *SDatabaseNameMissing = "Database name is missing";
constexpr const char *SNegativeTimeout = "Timeout values cannot be negative";
constexpr const char *SDatabaseNameTooLong = "Database name is too long";
constexpr const char *SParamsTooLong = "The database parameter list is too long";

constexpr short ConnectionTestAnswerSize = 512;

// Default deadline of a request on an open connection, and the time a
// cancelled one has to end before its connection is aborted.
constexpr std::chrono::milliseconds DefaultRequestTimeout{5000};
// With these defaults a blocked request is cancelled after 5000 ms and its connection aborted
// about 1000 ms later.
constexpr std::chrono::milliseconds CancelGrace{1000};

// Called by the watchdog's thread while a request of Handle is blocked.
void InterruptConnection(uint32_t Handle, TIBWatchdog::TStop How) noexcept
{
    ISC_STATUS_ARRAY Status{};
    // This runs on the watchdog's thread while the blocked request uses the handle, so the client
    // gets a copy to work on.
    isc_db_handle Copy = HandleFromBits(Handle);
    IBApi().fb_cancel_operation(Status, &Copy,
                                How == TIBWatchdog::TStop::Abort ? fb_cancel_abort : fb_cancel_raise);
}

std::string DidNotAnswer(const TIBWatchdog::TOutcome &Outcome)
{
    return "The database server did not answer within " + std::to_string(Outcome.Elapsed.count()) + " ms (" +
           Outcome.What + ")";
}

} // namespace

TIBDatabase::TImpl::TImpl() : Watchdog(&InterruptConnection, DefaultRequestTimeout, CancelGrace) {}

void TIBDatabase::TImpl::RaiseRequestFailure(const TIBRequestEnd &End, const intptr_t *Status)
{
    // After an abandoned request the connection is aborted, whatever the
    // failure says.
    if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
        EIBTimeoutError Failure(DidNotAnswer(End.Outcome) + "; the connection was dropped");
        ForceClose();
        throw Failure;
    }
    EIBInterBaseError Failure = IBErrorFromStatus(Status);
    bool Drop = false;
    // One lost-connection code anywhere in the vector is enough to drop the connection.
    for (int64_t Code : Failure.StatusCodes())
        Drop = Drop || IsLostConnectionCode(Code);
    // The text gains the elapsed time, but the status codes stay, so callers can still tell
    // failures apart by code. A cancelled request by itself does not cost the connection.
    if (End.Outcome.End == TIBWatchdog::TEnd::Cancelled)
        Failure = EIBInterBaseError(DidNotAnswer(End.Outcome) + "; the request was cancelled: " + Failure.what(),
                                    Failure.StatusCodes());
    if (Drop)
        ForceClose();
    throw Failure;
}

void TIBDatabase::TImpl::EndTransaction() noexcept
{
    if (Transaction == 0)
        return;
    ISC_STATUS_ARRAY Status{};
    // The rollback is tried just when the commit fails. The client zeroes the handle when either
    // succeeds; when both fail it is given up here.
    if (Request("commit", [&] { return IBApi().isc_commit_transaction(Status, &Transaction); }).Failed() &&
        Request("rollback", [&] { return IBApi().isc_rollback_transaction(Status, &Transaction); }).Failed())
        Transaction = 0;
}

void TIBDatabase::TImpl::Disconnect(bool Force)
{
    if (Handle == 0)
        return;
    // Holds the first failure. The later steps run regardless, so a cursor that fails to close
    // does not prevent the detach.
    std::exception_ptr Failure;
    if (CursorOpen && Statement != 0) {
        ISC_STATUS_ARRAY Status{};
        if (Request("cursor close", [&] { return IBApi().isc_dsql_free_statement(Status, &Statement, DSQL_close); })
                .Failed())
            Failure = std::make_exception_ptr(IBErrorFromStatus(Status));
    }
    CursorOpen = false;
    // The statement belongs to the connection, which frees it when it detaches.
    Statement = 0;
    // Has to come before the detach, which the client refuses while a transaction is active.
    EndTransaction();

    ISC_STATUS_ARRAY Status{};
    // A failed detach leaves nothing usable behind: the handle is given up.
    if (Request("detach", [&] { return IBApi().isc_detach_database(Status, &Handle); }).Failed() && !Failure)
        Failure = std::make_exception_ptr(IBErrorFromStatus(Status));
    Handle = 0;
    Transaction = 0;
    if (Failure && !Force)
        std::rethrow_exception(Failure);
}

void TIBDatabase::TImpl::ForceClose() noexcept
{
    // Even a forced Disconnect can throw, for instance while composing an error. The handles are
    // then cleared below, so the connection counts as closed in any case.
    try {
        Disconnect(true);
    } catch (...) {
    }
    Handle = 0;
    Transaction = 0;
    Statement = 0;
    CursorOpen = false;
}

TIBDatabase::TIBDatabase()
{
    // Must come first: the requests made through TImpl use the function table that this call
    // fills.
    LoadIBClientLibrary();
    FImpl = std::make_unique<TImpl>();
}

TIBDatabase::~TIBDatabase()
{
    // Close could throw, which a destructor must not do.
    ForceClose();
}

void TIBDatabase::SetIdleTimer(int32_t Milliseconds)
{
    if (Milliseconds < 0)
        throw EIBClientError(SNegativeTimeout);
    if (Milliseconds == 0)
        FIdleTickDue.reset();
    else if (!FIdleTickDue || Milliseconds != FIdleTimerPeriod)
        FIdleTickDue = TClock::now() + std::chrono::milliseconds(Milliseconds);
    FIdleTimerPeriod = Milliseconds;
}

void TIBDatabase::RunIdleTimer(TClock::time_point Now) noexcept
{
    if (!FIdleTickDue || Now < *FIdleTickDue)
        return;
    // The first tick sets the mark and the next one closes if no request cleared it. With a period
    // of 1000 ms, a last request at 300 is marked at 1000 and closed at 2000.
    if (Connected() && std::exchange(FImpl->Idle, true))
        ForceClose();
    const std::chrono::milliseconds Period(FIdleTimerPeriod);
    *FIdleTickDue += Period;
    // Missed ticks are not made up. With a period of 1000 and a tick due at 1000, running at 1200
    // gives 2000, but running at 3500 gives 4500.
    if (*FIdleTickDue < Now)
        FIdleTickDue = Now + Period;
}

void TIBDatabase::SetRequestTimeout(std::chrono::milliseconds Timeout)
{
    FImpl->Watchdog.SetTimeout(Timeout);
}

void TIBDatabase::Shutdown(std::chrono::milliseconds Grace) noexcept
{
    FImpl->Watchdog.Shutdown(Grace);
    // Open stores its attempt and reads the bound under this lock too. Either it sees the new
    // bound when it computes its deadline, or the attempt is already stored and gets woken.
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    FShutdown.Begin(TClock::now(), Grace);
    if (FAttempt)
        FAttempt->Wake();
}

TIBDatabase::TClock::time_point TIBDatabase::AttemptDeadline(TClock::time_point Start)
{
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    // Without a shutdown the connect timeout alone counts. With a start at 0, a timeout of 5000
    // and Shutdown(1000) called at 2000, the attempt is given up at 3000.
    return std::min(Start + FConnectTimeout, FShutdown.Bound(Start).value_or(TClock::time_point::max()));
}

bool TIBDatabase::Connected() const noexcept
{
    return FImpl->Handle != 0;
}

void TIBDatabase::Open()
{
    if (Connected())
        return;
    if (FDatabaseName.empty())
        throw EIBClientError(SDatabaseNameMissing);
    // The client bounds its wait for the server's first answer by the DPB's
    // connect timeout, not the rest of the attachment, nor the wait for the
    // server to take the connection; the attempt thread probes the server
    // first, and the attempt as a whole is given up at the deadline.
    std::string DPB = BuildDPB(FParams, FConnectTimeout);
    // The attempt passes both lengths to the client as short, so anything above 32767 must be
    // refused here.
    if (FDatabaseName.size() > SHRT_MAX)
        throw EIBClientError(SDatabaseNameTooLong);
    if (DPB.size() > SHRT_MAX)
        throw EIBClientError(SParamsTooLong);

    const auto Start = TClock::now();
    // Clears a mark left by an earlier connection, which would let the first tick drop the new
    // one.
    FImpl->Idle = false;
    const std::shared_ptr<TIBAttachAttempt> Attempt =
        TIBAttachAttempt::Start({FDatabaseName, std::move(DPB), TcpServerOf(FDatabaseName), FConnectTimeout});
    {
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt = Attempt;
    }
    std::optional<TIBAttachAttempt::TResult> Result;
    for (;;) {
        Result = Attempt->WaitUntil(AttemptDeadline(Start));
        // An empty result can also mean a Wake, so the deadline is computed afresh: a shutdown may
        // have moved it.
        if (Result || TClock::now() >= AttemptDeadline(Start))
            break;
    }
    {
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt.reset();
    }
    if (!Result) {
        if (const std::optional<std::string> Reason = Attempt->Abandon())
            RaiseConnectTimeout(Start, *Reason);
        // The attempt ended between the last wait and Abandon, so its result is there and this
        // returns without blocking.
        Result = Attempt->WaitUntil(TClock::now());
    }
    if (Result->Failure) {
        try {
            std::rethrow_exception(Result->Failure);
        } catch (const EIBTimeoutError &Failure) {
            RaiseConnectTimeout(Start, Failure.what());
        } catch (const EIBInterBaseError &Failure) {
            // A client failure that arrives once the connect timeout has passed is reported as a
            // timeout, with the client's text as the reason.
            if (TClock::now() - Start >= FConnectTimeout)
                RaiseConnectTimeout(Start, Failure.what());
            throw;
        }
    }
    FImpl->Handle = Result->Handle;
    // Lowers and never raises: a dialect 1 database turns 3 into 1, a dialect 3 database changes
    // nothing.
    if (Result->Dialect < FSQLDialect)
        FSQLDialect = static_cast<int>(Result->Dialect);
}

void TIBDatabase::RaiseConnectTimeout(TClock::time_point Start, const std::string &Reason)
{
    const auto Elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start);
    throw EIBTimeoutError("The database server did not answer within " + std::to_string(Elapsed.count()) +
                          " ms (attach): " + Reason);
}

TIBDatabase::TConnectionTest TIBDatabase::TestConnection() noexcept
{
    TConnectionTest Test;
    if (!Connected())
        return Test;
    const char Item = static_cast<char>(isc_info_base_level);
    char Answer[ConnectionTestAnswerSize];
    ISC_STATUS_ARRAY Status{};
    // The content of the answer is not looked at; that the request succeeds is the whole test.
    const TIBRequestEnd End = FImpl->Request("connection test", [&] {
        return IBApi().isc_database_info(Status, &FImpl->Handle, 1, &Item, ConnectionTestAnswerSize, Answer);
    });
    if (End.Failed()) {
        ForceClose();
        // Other failures leave the text empty, so a caller can tell a silent server from a
        // connection that was refused or lost.
        if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
            try {
                Test.Abandoned = DidNotAnswer(End.Outcome) + "; the connection was dropped";
            } catch (...) {
                Test.Abandoned = "The database server did not answer the connection test";
            }
        }
        return Test;
    }
    Test.Connected = true;
    return Test;
}

void TIBDatabase::Close()
{
    FImpl->Disconnect(false);
}

void TIBDatabase::ForceClose() noexcept
{
    FImpl->ForceClose();
}

} // namespace kelm
