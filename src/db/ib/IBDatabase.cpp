/*
 * Runs the life of one connection: opening it through an attach attempt, testing it, dropping it
 * when idle and closing it with its statements and transactions. FImpl->Handle is the shared
 * state; nonzero means connected, and each way of closing ends in Disconnect, which zeroes it.
 * Requests on the open connection run through Request under the watchdog, which calls
 * InterruptConnection from its own thread when one is blocked too long. Their failures can be
 * turned into exceptions by RaiseRequestFailure, which also decides whether the connection
 * survives.
 */
#include "db/ib/IBDatabase.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <exception>
#include <mutex>

#include "db/ib/IB.h"
#include "db/ib/IBAttach.h"
#include "db/ib/IBIdleTimer.h"
#include "db/ib/IBInternal.h"
#include "db/ib/IBIntf.h"
#include "db/ib/IBQuery.h"
#include "db/ib/IBTransaction.h"

namespace kelm {

namespace {

constexpr const char *SDatabaseNameMissing = "Database name is missing";
constexpr const char *SNegativeTimeout = "Timeout values cannot be negative";
constexpr const char *SLoginPromptOn =
    "The login prompt is not available: the parameter list must give user name and password";
constexpr const char *SDatabaseNameTooLong = "Database name is too long";
constexpr const char *SParamsTooLong = "The database parameter list is too long";

constexpr short ConnectionTestAnswerSize = 512;

} // namespace

namespace {

// Default deadline of a request on an open connection, and the time a
// cancelled one has to end before its connection is aborted.
constexpr std::chrono::milliseconds DefaultRequestTimeout{5000};
constexpr std::chrono::milliseconds CancelGrace{1000};

// Called by the watchdog's thread while a request of Handle is blocked.
void InterruptConnection(uint32_t Handle, TIBWatchdog::TStop How) noexcept
{
    ISC_STATUS_ARRAY Status{};
    // The client gets the address of a local copy, so this thread does not write to the handle
    // that the blocked request is using.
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

TIBDatabase::TIBDatabase()
{
    // Must come first: if loading throws, the constructor fails before there is any state, and the
    // destructor does not run.
    LoadIBClientLibrary();
    FImpl = std::make_unique<TImpl>();
}

TIBDatabase::~TIBDatabase()
{
    // The timer goes first, so no tick can run on a half-destroyed object. ForceClose still needs
    // the registered statements and transactions; only afterwards are their back pointers cleared,
    // so that those outliving the connection do not point at freed memory.
    StopIdleTimer();
    ForceClose();
    for (TIBQuery *Query : FQueries)
        Query->FDatabase = nullptr;
    for (TIBTransaction *Transaction : FTransactions)
        Transaction->FDatabase = nullptr;
}

void TIBDatabase::SetDefaultTransaction(TIBTransaction *Transaction)
{
    if (Transaction != nullptr)
        Transaction->SetDefaultDatabase(this);
    FDefaultTransaction = Transaction;
}

void TIBDatabase::SetIdleTimer(int32_t Milliseconds)
{
    if (Milliseconds < 0)
        throw EIBClientError(SNegativeTimeout);
    // Timers stopped earlier may still wait for the lock that the caller may
    // hold; only those that have ended are released here.
    FRetiredTimers.erase(std::remove_if(FRetiredTimers.begin(), FRetiredTimers.end(),
                                        [](const std::unique_ptr<TIBIdleTimer> &Timer) { return Timer->Finished(); }),
                         FRetiredTimers.end());
    if (Milliseconds == 0) {
        if (FIdleTimer) {
            FIdleTimer->Stop();
            // Kept instead of destroyed: destroying a timer waits for its tick, and that tick may
            // be waiting for the lock the caller holds.
            FRetiredTimers.push_back(std::move(FIdleTimer));
        }
    } else if (!FIdleTimer) {
        // Also reached after StopIdleTimer, which leaves no timer, even when the period is the
        // same as before.
        FIdleTimer = std::make_unique<TIBIdleTimer>(*this, FIdleTimerLock, Milliseconds);
    } else if (Milliseconds != FIdleTimerPeriod) {
        FIdleTimer->SetPeriod(Milliseconds);
    }
    FIdleTimerPeriod = Milliseconds;
}

void TIBDatabase::SetRequestTimeout(std::chrono::milliseconds Timeout)
{
    FImpl->Watchdog.SetTimeout(Timeout);
}

void TIBDatabase::Shutdown(std::chrono::milliseconds Grace) noexcept
{
    FImpl->Watchdog.Shutdown(Grace);
    // Time and grace are stored before the wake, under the lock AttemptDeadline takes, so the
    // woken Open computes its deadline from the new values.
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    FShutdownAt = std::chrono::steady_clock::now();
    FShutdownGrace = Grace;
    if (FAttempt)
        FAttempt->Wake();
}

std::chrono::steady_clock::time_point TIBDatabase::AttemptDeadline(std::chrono::steady_clock::time_point Start)
{
    const std::lock_guard<std::mutex> Guard(FAttemptLock);
    std::chrono::steady_clock::time_point Deadline = Start + FConnectTimeout;
    // A shutdown can only bring the deadline forward. With Start at 0 ms, a connect timeout of
    // 5000 and a shutdown at 2000 with grace 500, the result is 2500. If the shutdown came before
    // Start, the grace counts from Start, giving 500.
    if (FShutdownAt)
        Deadline = std::min(Deadline, std::max(Start, *FShutdownAt) + FShutdownGrace);
    return Deadline;
}

void TIBDatabase::StopIdleTimer() noexcept
{
    FIdleTimer.reset();
    FRetiredTimers.clear();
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
    if (FLoginPrompt)
        throw EIBClientError(SLoginPromptOn);
    const std::string DPB = BuildDPB(FParams);
    if (FDatabaseName.size() > SHRT_MAX)
        throw EIBClientError(SDatabaseNameTooLong);
    if (DPB.size() > SHRT_MAX)
        throw EIBClientError(SParamsTooLong);

    const auto Start = std::chrono::steady_clock::now();
    // The client bounds its wait for the server's first answer, not the
    // rest of the attachment, nor the wait for the server to take the
    // connection; the attempt thread probes the server first, and the
    // attempt as a whole is given up at the deadline.
    std::string Attach = DPB;
    // Rounded up to whole seconds, so a short timeout does not become 0: 5000 ms gives 5, 5001
    // gives 6. The value follows its tag and length low byte first, so 5 is written as 05 00 00
    // 00.
    const auto Seconds = static_cast<int32_t>((FConnectTimeout.count() + 999) / 1000);
    Attach.push_back(static_cast<char>(isc_dpb_connect_timeout));
    Attach.push_back(static_cast<char>(sizeof Seconds));
    for (std::size_t Byte = 0; Byte < sizeof Seconds; ++Byte)
        Attach.push_back(static_cast<char>((static_cast<uint32_t>(Seconds) >> (8 * Byte)) & 0xFFu));

    MarkBusy();
    const std::shared_ptr<TIBAttachAttempt> Attempt =
        TIBAttachAttempt::Start({FDatabaseName, std::move(Attach), TcpServerOf(FDatabaseName), FConnectTimeout});
    {
        // Published before the deadline is first read: a Shutdown from another thread either finds
        // the attempt and wakes it, or has already stored the time that AttemptDeadline will see.
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt = Attempt;
    }
    std::optional<TIBAttachAttempt::TResult> Result;
    for (;;) {
        // A wake returns no result, so the loop computes the deadline again and goes on waiting if
        // time remains.
        Result = Attempt->WaitUntil(AttemptDeadline(Start));
        if (Result || std::chrono::steady_clock::now() >= AttemptDeadline(Start))
            break;
    }
    {
        const std::lock_guard<std::mutex> Guard(FAttemptLock);
        FAttempt.reset();
    }
    if (!Result) {
        // No reason means the attempt ended between the last wait and this call; its result is
        // then ready and the wait below returns at once.
        if (const std::optional<std::string> Reason = Attempt->Abandon())
            RaiseConnectTimeout(Start, *Reason);
        Result = Attempt->WaitUntil(std::chrono::steady_clock::now());
    }
    if (Result->Failure) {
        try {
            std::rethrow_exception(Result->Failure);
        } catch (const EIBTimeoutError &Failure) {
            RaiseConnectTimeout(Start, Failure.what());
        } catch (const EIBInterBaseError &Failure) {
            // A client error that arrives only after the connect timeout has passed is reported as
            // a timeout, with the client's text as the reason. An earlier one is passed on
            // unchanged.
            if (std::chrono::steady_clock::now() - Start >= FConnectTimeout)
                RaiseConnectTimeout(Start, Failure.what());
            throw;
        }
    }
    FImpl->Handle = Result->Handle;
    // Takes the lower of the two: a dialect 1 database turns 3 into 1, a dialect 3 database
    // changes nothing.
    if (Result->Dialect < FSQLDialect)
        FSQLDialect = static_cast<int>(Result->Dialect);
}

void TIBDatabase::RaiseConnectTimeout(std::chrono::steady_clock::time_point Start, const std::string &Reason)
{
    const auto Elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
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
    const TIBRequestEnd End = Request("connection test", [&] {
        return IBApi().isc_database_info(Status, &FImpl->Handle, 1, &Item, ConnectionTestAnswerSize, Answer);
    });
    // Only the success of the request matters; the contents of Answer are not read.
    if (End.Failed()) {
        ForceClose();
        if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
            try {
                Test.Abandoned = DidNotAnswer(End.Outcome) + "; the connection was dropped";
            } catch (...) {
                // Composing the message can itself throw, and this method is noexcept, so a fixed
                // text stands in.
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
    Disconnect(false);
}

void TIBDatabase::ForceClose() noexcept
{
    try {
        Disconnect(true);
    } catch (...) {
        // Even when Disconnect is cut short by an exception, the object must count as closed
        // afterwards.
        FImpl->Handle = 0;
    }
}

void TIBDatabase::Disconnect(bool Force)
{
    if (!Connected())
        return;
    std::exception_ptr Failure;
    bool Dropping = Force;
    // Statements are closed first, then transactions ended, then the connection detached. The
    // loops run over copies, so they stay valid if a call changes the registered lists. After the
    // first failing statement the remaining ones are told that the connection is being dropped,
    // and only that first failure is kept.
    const std::vector<TIBQuery *> Queries = FQueries;
    for (TIBQuery *Query : Queries) {
        try {
            Query->Disconnecting(Dropping);
        } catch (...) {
            if (!Failure)
                Failure = std::current_exception();
            Dropping = true;
        }
    }
    const std::vector<TIBTransaction *> Transactions = FTransactions;
    for (TIBTransaction *Transaction : Transactions)
        Transaction->EndTransaction();

    ISC_STATUS_ARRAY Status{};
    // A failed detach leaves nothing usable behind: the handle is given up.
    if (Request("detach", [&] { return IBApi().isc_detach_database(Status, &FImpl->Handle); }).Failed() && !Failure)
        Failure = std::make_exception_ptr(IBErrorFromStatus(Status));
    FImpl->Handle = 0;
    if (Failure && !Force)
        std::rethrow_exception(Failure);
}

void TIBDatabase::IdleTick() noexcept
{
    if (!Connected())
        return;
    // The first tick after a request sets the flag and the second finds it set and closes, so a
    // connection is dropped after one to two periods without use. With a period of 60000 ms that
    // is between one and two minutes.
    if (FIdle.exchange(true, std::memory_order_relaxed))
        ForceClose();
}

void TIBDatabase::RaiseRequestFailure(const TIBRequestEnd &End, const intptr_t *Status, bool ConnectionRequest,
                                      bool DropAlways)
{
    // After an abandoned request the connection is aborted, whatever the
    // failure says.
    if (End.Outcome.End == TIBWatchdog::TEnd::Abandoned) {
        // The exception is built before ForceClose, which makes client calls of its own, so it
        // describes the request that failed.
        EIBTimeoutError Failure(DidNotAnswer(End.Outcome) + "; the connection was dropped");
        ForceClose();
        throw Failure;
    }
    EIBInterBaseError Failure = IBErrorFromStatus(Status);
    bool Drop = DropAlways;
    // One lost-connection code anywhere in the status is enough to drop the connection. Otherwise
    // it stays open, also after a cancelled request, unless DropAlways is set.
    for (int64_t Code : Failure.StatusCodes())
        Drop = Drop || IsLostConnectionCode(Code, ConnectionRequest);
    // Only the text changes for a cancelled request; the status codes are kept for callers that
    // examine them.
    if (End.Outcome.End == TIBWatchdog::TEnd::Cancelled)
        Failure = EIBInterBaseError(DidNotAnswer(End.Outcome) + "; the request was cancelled: " + Failure.what(),
                                    Failure.StatusCodes());
    if (Drop)
        ForceClose();
    throw Failure;
}

void TIBDatabase::AddTransaction(TIBTransaction *Transaction)
{
    // Adding the same transaction twice has no effect, so Disconnect ends it once. The list does
    // not own its entries.
    if (std::find(FTransactions.begin(), FTransactions.end(), Transaction) == FTransactions.end())
        FTransactions.push_back(Transaction);
}

void TIBDatabase::RemoveTransaction(TIBTransaction *Transaction) noexcept
{
    // Removing one that is not listed is harmless. The default is cleared as well, so it cannot
    // point at a transaction that is going away.
    FTransactions.erase(std::remove(FTransactions.begin(), FTransactions.end(), Transaction), FTransactions.end());
    if (FDefaultTransaction == Transaction)
        FDefaultTransaction = nullptr;
}

void TIBDatabase::AddQuery(TIBQuery *Query)
{
    if (std::find(FQueries.begin(), FQueries.end(), Query) == FQueries.end())
        FQueries.push_back(Query);
}

void TIBDatabase::RemoveQuery(TIBQuery *Query) noexcept
{
    FQueries.erase(std::remove(FQueries.begin(), FQueries.end(), Query), FQueries.end());
}

} // namespace kelm
