// The connection component over the client library: TIBDatabase.
//
// Threads: a component and everything attached to it is used by one thread at
// a time. The idle timer's ticks run on a thread of the connection's own and
// take the lock given by SetIdleTimerLock, which every other user of the
// components must hold while using them once a timer runs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/ib/IBParams.h"
#include "db/ib/IBServerAddress.h"
#include "platform/SyncObjs.h"

namespace kelm {

class TIBQuery;
class TIBTransaction;
class TIBIdleTimer;
class TIBAttachAttempt;
struct TIBRequestEnd;

// One connection. Creating it loads the client library (EIBClientError when
// that fails). Destroying it stops its idle timer and drops the connection.
class TIBDatabase {
public:
    TIBDatabase();
    ~TIBDatabase();
    TIBDatabase(const TIBDatabase &) = delete;
    TIBDatabase &operator=(const TIBDatabase &) = delete;

    void SetDatabaseName(std::string Name) { FDatabaseName = std::move(Name); }
    const std::string &DatabaseName() const noexcept { return FDatabaseName; }
    TIBParams &Params() noexcept { return FParams; }

    // With the login prompt on, Open refuses to connect: no one can be asked,
    // so the parameter list must supply user name and password.
    void SetLoginPrompt(bool Value) noexcept { FLoginPrompt = Value; }
    bool LoginPrompt() const noexcept { return FLoginPrompt; }

    // Also makes this connection the transaction's default database.
    void SetDefaultTransaction(TIBTransaction *Transaction);
    TIBTransaction *DefaultTransaction() const noexcept { return FDefaultTransaction; }

    // The dialect for statements: 3 until Open lowers it to the database's.
    int SQLDialect() const noexcept { return FSQLDialect; }

    // The idle timer. A positive period creates it (running) or changes its
    // period; the same period leaves it undisturbed; 0 removes it; a negative
    // value throws EIBClientError("Timeout values cannot be negative").
    // May be called with the timer's lock held.
    void SetIdleTimer(int32_t Milliseconds);
    int32_t IdleTimer() const noexcept { return FIdleTimerPeriod; }
    // The lock every tick holds; it must outlive this object.
    void SetIdleTimerLock(TCriticalSection *Lock) noexcept { FIdleTimerLock = Lock; }
    // Stops every timer thread and waits for a tick in progress. The caller
    // must not hold the timer's lock. The period stays set but no timer runs
    // until SetIdleTimer changes it.
    void StopIdleTimer() noexcept;

    // Deadlines. A request on an open connection (the connection test,
    // transactions, statements, detaching) that is still running at the
    // request timeout is cancelled; when it does not end within the cancel
    // grace after that, the connection is aborted and dropped and the
    // request fails with EIBTimeoutError. A connection attempt (the probe of
    // a TCP server, the attach and the dialect request, made on a thread of
    // its own) is given up at the connect timeout. Defaults: 5 s, 1 s, 5 s.
    void SetRequestTimeout(std::chrono::milliseconds Timeout);
    void SetConnectTimeout(std::chrono::milliseconds Timeout) noexcept { FConnectTimeout = Timeout; }
    // From now on no request or connection attempt runs longer than Grace
    // past the later of its own beginning and this call, the one running
    // now included. For closing a connection that must not hold its caller
    // up. Any thread.
    void Shutdown(std::chrono::milliseconds Grace) noexcept;

    // Attaches with the parameter list's DPB and reads the database's dialect.
    // Does nothing when connected. Throws EIBClientError("Database name is
    // missing") for an empty name, EIBClientError for a parameter list that
    // makes no DPB (before any client call), EIBInterBaseError when the client
    // refuses, EIBTimeoutError when the attempt was given up at the connect
    // timeout (or at a shutdown's grace) or the server did not take the
    // connection in that time; then the message says which.
    void Open();
    // Closes the statements, ends active transactions (commit, rollback when
    // that fails) and detaches. When closing a statement or detaching fails,
    // the connection is dropped all the same and the failure is thrown.
    void Close();
    // Drops the connection ignoring every failure; afterwards it is closed.
    void ForceClose() noexcept;
    bool Connected() const noexcept;

    // What a connection test found.
    struct TConnectionTest {
        bool Connected = false;
        // Not connected because the test was abandoned at its deadline: the
        // message for the log line; empty otherwise.
        std::string Abandoned;
    };
    // Whether an open connection answers one information request; a failing
    // request drops the connection (force close). Never throws.
    TConnectionTest TestConnection() noexcept;
    bool TestConnected() noexcept { return TestConnection().Connected; }

    // One idle-timer tick: nothing without a connection; a connection that
    // stayed idle since the previous tick is dropped; otherwise it is marked
    // idle. The caller holds the timer's lock.
    void IdleTick() noexcept;

    struct TImpl; // the client handles, see IBInternal.h

private:
    friend class TIBTransaction;
    friend class TIBQuery;

    void MarkBusy() noexcept { FIdle.store(false, std::memory_order_relaxed); }
    // Runs Call, one client request of this connection, under the watchdog
    // (IBInternal.h); What names it in the message of an interrupted one.
    template <class TCall> TIBRequestEnd Request(const char *What, TCall &&Call);
    [[noreturn]] void RaiseConnectTimeout(std::chrono::steady_clock::time_point Start, const std::string &Reason);
    // Throws the failure of the request that ended as End with the status
    // vector Status, dropping the connection first when the connection is
    // gone (or always with DropAlways); after an abandoned request,
    // EIBTimeoutError.
    [[noreturn]] void RaiseRequestFailure(const TIBRequestEnd &End, const intptr_t *Status, bool ConnectionRequest,
                                          bool DropAlways = false);
    // When a connection attempt begun at Start is given up: at the connect
    // timeout, or at a shutdown's grace.
    std::chrono::steady_clock::time_point AttemptDeadline(std::chrono::steady_clock::time_point Start);
    void Disconnect(bool Force);
    void AddTransaction(TIBTransaction *Transaction);
    void RemoveTransaction(TIBTransaction *Transaction) noexcept;
    void AddQuery(TIBQuery *Query);
    void RemoveQuery(TIBQuery *Query) noexcept;

    std::unique_ptr<TImpl> FImpl;
    std::chrono::milliseconds FConnectTimeout{5000};
    std::mutex FAttemptLock; // guards the three fields below
    std::shared_ptr<TIBAttachAttempt> FAttempt; // the attempt Open waits for, or none
    std::optional<std::chrono::steady_clock::time_point> FShutdownAt;
    std::chrono::milliseconds FShutdownGrace{};
    std::string FDatabaseName;
    TIBParams FParams;
    bool FLoginPrompt = true;
    int FSQLDialect = 3;
    TIBTransaction *FDefaultTransaction = nullptr;
    std::vector<TIBTransaction *> FTransactions; // transactions whose default database this is
    std::vector<TIBQuery *> FQueries;            // statements on this connection
    std::atomic<bool> FIdle{false}; // set by a tick, cleared by every client request
    int32_t FIdleTimerPeriod = 0;
    TCriticalSection *FIdleTimerLock = nullptr;
    std::unique_ptr<TIBIdleTimer> FIdleTimer;
    std::vector<std::unique_ptr<TIBIdleTimer>> FRetiredTimers; // stopped, maybe still waiting for the lock
};

} // namespace kelm
