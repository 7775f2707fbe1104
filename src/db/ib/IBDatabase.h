// The connection component over the client library: TIBDatabase.
//
// Threads: a connection, its transaction and its statement are used by one
// thread at a time, the idle timer's ticks included (RunIdleTimer); only
// Shutdown may come from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "db/ib/IBParams.h"
#include "db/ib/IBServerAddress.h"
#include "db/ib/IBShutdown.h"

namespace kelm {

class TIBAttachAttempt;

// One connection, with the handles of its one transaction (TIBTransaction)
// and its one statement (TIBQuery): closing it walks no lists. Creating it
// loads the client library (EIBClientError when that fails). Destroying it
// drops the connection. No one can be asked for a login: the parameter list
// gives user name and password.
class TIBDatabase {
public:
    using TClock = std::chrono::steady_clock;

    TIBDatabase();
    ~TIBDatabase();
    TIBDatabase(const TIBDatabase &) = delete;
    TIBDatabase &operator=(const TIBDatabase &) = delete;

    void SetDatabaseName(std::string Name) { FDatabaseName = std::move(Name); }
    const std::string &DatabaseName() const noexcept { return FDatabaseName; }
    TIBParams &Params() noexcept { return FParams; }

    // The dialect for statements: 3 until Open lowers it to the database's.
    int SQLDialect() const noexcept { return FSQLDialect; }

    // The idle timer, ticking on the thread that calls RunIdleTimer. A
    // positive period starts it (the first tick a period from now) or
    // changes its period (the next tick a whole new period from now); the
    // same period leaves it undisturbed; 0 removes it; a negative value
    // throws EIBClientError("Timeout values cannot be negative").
    void SetIdleTimer(int32_t Milliseconds);
    int32_t IdleTimer() const noexcept { return FIdleTimerPeriod; }
    // When the next tick is due; none without a timer.
    std::optional<TClock::time_point> IdleTickDue() const noexcept { return FIdleTickDue; }
    // Makes the tick that is due at Now, if one is: no connection, nothing;
    // a connection that stayed idle since the previous tick is dropped;
    // otherwise it is marked idle (every client request clears the mark).
    // The next tick is due a period after the one made, or a period from
    // Now when that has passed already.
    void RunIdleTimer(TClock::time_point Now) noexcept;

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
    // Closes the statement's cursor, ends an active transaction (commit,
    // rollback when that fails) and detaches. When closing the cursor or
    // detaching fails, the connection is dropped all the same and the
    // failure is thrown.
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

    // The client handles and the requests made on them (IBInternal.h), for
    // the transaction and the statement.
    struct TImpl;
    TImpl &Impl() noexcept { return *FImpl; }

private:
    [[noreturn]] void RaiseConnectTimeout(TClock::time_point Start, const std::string &Reason);
    // When a connection attempt begun at Start is given up: at the connect
    // timeout, or at a shutdown's bound.
    TClock::time_point AttemptDeadline(TClock::time_point Start);

    std::unique_ptr<TImpl> FImpl;
    std::chrono::milliseconds FConnectTimeout{5000};
    std::mutex FAttemptLock; // guards the two fields below
    std::shared_ptr<TIBAttachAttempt> FAttempt; // the attempt Open waits for, or none
    TIBShutdown FShutdown;
    std::string FDatabaseName;
    TIBParams FParams;
    int FSQLDialect = 3;
    int32_t FIdleTimerPeriod = 0;
    std::optional<TClock::time_point> FIdleTickDue;
};

} // namespace kelm
