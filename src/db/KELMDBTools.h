// The database unit: the database session (the one connection with its lock
// and its idle timer) and the task-list query.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kelm {

class TIBDatabase;
class TIBQuery;
class TIBTransaction;
struct TKELMSettings;

// One row of a node's task list.
struct TTaskEntry {
    int32_t CallNode;
    int16_t KelmType; // the low 16 bits of the column value
    int32_t KelmNode;
    int32_t KelmTaskId;
};

// The caller's task list; it owns its entries.
using TTaskList = std::deque<TTaskEntry>;

// Whole milliseconds since Start, for the elapsed field of the unit's log
// lines.
inline int64_t ElapsedSince(std::chrono::steady_clock::time_point Start) noexcept
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

// The plug-in instance's database session: the database lock and the
// connection, transaction and query objects, connected on demand with the
// settings as they stand at each attempt.
//
// A server that stops answering never holds a request for long: every
// client request has a deadline (DBRequestTimeout; connecting
// DBConnectTimeout), a request still blocked at its deadline is abandoned
// and its connection dropped, and for DBFailFastTime after that no
// connection is tried, so that the requests queued meanwhile fail at once
// instead of each waiting out a deadline of its own. A session being closed
// gives a blocked request DBStopGrace more.
//
// Threads: constructed and destroyed on the host thread while no worker
// runs; the operations, the idle timer's ticks included, run on the worker
// thread, each holding the database lock.
class TKELMDBSession {
public:
    // Creates the lock and the database objects (loading the client
    // library) without connecting, and logs "CreateDBControls:: OK". Throws
    // when the client library or one of its functions is missing, after
    // releasing what it made, logging nothing. Settings must outlive the
    // session.
    explicit TKELMDBSession(const TKELMSettings &Settings);
    // Closes the connection (DBClose), frees the objects (logging
    // "DestroyDBControls:: OK") and the lock. Never throws.
    ~TKELMDBSession();
    TKELMDBSession(const TKELMDBSession &) = delete;
    TKELMDBSession &operator=(const TKELMDBSession &) = delete;

    // The database lock, held by the task-list query and by each idle-timer
    // tick.
    void DBLock() noexcept { DBCriticalSection.lock(); }
    void DBUnlock() noexcept { DBCriticalSection.unlock(); }

    // When the connection's idle timer ticks next; none without a timer.
    // Worker thread only.
    std::optional<std::chrono::steady_clock::time_point> NextIdleTick() const noexcept;
    // Makes the idle timer's tick that is due now, if one is, holding the
    // lock. Worker thread only; never throws.
    void RunIdleTimer() noexcept;

    // 0 when a tested connection is ready, -1 otherwise, with the reason
    // logged (within a time of failing fast: why, and for how long yet).
    // Called with DBLock held. Never throws.
    int32_t DBOpen() noexcept;
    // Closes an open connection. Never throws.
    void DBClose() noexcept;

    // Appends the task entries of Node to List, in row order. Returns their
    // count, or -1 when the query failed or no connection was to be had
    // (entries appended before a failure stay in List). Takes the lock
    // itself. Never throws. Worker thread only.
    int32_t DBGetKELMListByCallNode(int32_t Node, TTaskList &List) noexcept;

    // The session is about to close: from now on no request, the one in hand
    // included, waits longer than DBStopGrace. Any thread, no lock needed.
    void BeginShutdown() noexcept;

    // The objects, for the unit's tests; used with DBLock held.
    TIBDatabase &Connection() noexcept { return *DBConnection; }
    TIBTransaction &Transaction() noexcept { return *DBTransaction; }
    TIBQuery &Query() noexcept { return *DBQuery; }

    static constexpr std::chrono::milliseconds DBRequestTimeout{5000};
    static constexpr std::chrono::milliseconds DBConnectTimeout{3000};
    static constexpr std::chrono::milliseconds DBFailFastTime{10000};
    static constexpr std::chrono::milliseconds DBStopGrace{1000};

private:
    void CreateDBControls();
    void DestroyDBControls() noexcept;
    // Starts a time of failing fast after a request timed out for Reason;
    // the failure's log text. Lock held.
    std::string FailFast(std::string Reason);

    const TKELMSettings &FSettings;
    // Held from before DBOpen to after the query's commit or rollback, and by
    // every idle-timer tick; guards the three objects below. The worker is
    // its only user, so it is never contended there.
    std::mutex DBCriticalSection;
    // In the order of their use of each other; each is freed before the one
    // it uses.
    std::unique_ptr<TIBDatabase> DBConnection;
    std::unique_ptr<TIBTransaction> DBTransaction;
    std::unique_ptr<TIBQuery> DBQuery;
    // Until when DBOpen fails without trying, and why; guarded by the lock.
    std::chrono::steady_clock::time_point FFailFastUntil{};
    std::string FFailFastReason;
};

} // namespace kelm
