// The database unit: the one connection, its lock, the millisecond clock and
// the task-list query.
#pragma once

#include <cstdint>
#include <deque>

namespace kelm {

// One row of a node's task list.
struct TTaskEntry {
    int32_t CallNode;
    int16_t KelmType; // the low 16 bits of the column value
    int32_t KelmNode;
    int32_t KelmTaskId;
};

// The caller's task list; it owns its entries.
using TTaskList = std::deque<TTaskEntry>;

// Ticks per second of the high-resolution counter, or 1 when there is none.
int64_t GetCounterFrequency() noexcept;
// Milliseconds from an arbitrary origin; only differences are meaningful.
int64_t GetMilliseconds() noexcept;

// The database lock, held by the task-list query and by each idle-timer tick.
void DBLock();
void DBUnlock();

// Creates the lock and the database objects (loading the client library)
// without connecting. Throws when the client library or one of its functions
// is missing, after releasing what it made. Host thread, no worker running.
void DBInit();
// Stops the idle timer, closes the connection, frees the objects and the
// lock. Never throws. Host thread, worker ended.
void DBDone() noexcept;

// 0 when a tested connection is ready, -1 otherwise (the reason is logged).
// Called with DBLock held. Never throws.
int32_t DBOpen() noexcept;
// Closes an open connection. Never throws.
void DBClose() noexcept;

// Appends the task entries of Node to List, in row order. Returns their
// count, or -1 when the query failed or no connection was to be had (entries
// appended before a failure stay in List). Never throws. Worker thread only.
int32_t DBGetKELMListByCallNode(int32_t Node, TTaskList &List) noexcept;

} // namespace kelm
