// The database unit's own objects, shared by its connection and query parts
// (and read by its tests). Nothing outside src/db uses them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "db/ib/IBDatabase.h"
#include "db/ib/IBQuery.h"
#include "platform/SyncObjs.h"
#include "platform/SysUtils.h"

namespace kelm {

// Set by CreateDBControls, freed by DestroyDBControls; nullptr outside that
// span. Used between DBInit and DBDone with DBLock held, by the task-list
// query and by the connection's idle timer.
extern TIBDatabase *DBConnection;
extern TIBQuery *DBQuery;
extern TIBTransaction *DBTransaction;
// The database lock; made by DBInit, deleted by DBDone.
extern TCriticalSection *DBCriticalSection;

// Create the three objects and log "CreateDBControls:: OK"; a failure is
// passed on after freeing what was made. Free them and log
// "DestroyDBControls:: OK".
void CreateDBControls();
void DestroyDBControls() noexcept;

// Milliseconds since Start, a reading of GetMilliseconds.
int64_t ElapsedSince(int64_t Start) noexcept;
// Logs Pattern filled by Format with Args. Never throws.
void LogFormatted(std::string_view Pattern, std::initializer_list<TFormatArg> Args) noexcept;

} // namespace kelm
