// The database's state through a host's events, built as the events come
// in the order of the lines: the periods the database was away (from the
// first failure to the next connection made), each connection made and
// lost, the failed attempts, the fail-fast windows and the stalls. Its lists
// keep a bounded number of entries; the counts and lengths beside them are
// exact whatever the lists keep.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "LogEvent.h"

namespace kelm::report {

enum class TDbState : uint8_t { Unknown, Connected, Failing, Stopped };
const char *StateName(TDbState State);

struct TStatePoint {
    TLocalMs Time;
    TDbState State;
};
struct TSpan {
    TLocalMs Begin;
    TLocalMs End;
    std::string Detail; // a fail-fast window's reason, a stall's phase
};
struct TOutage {
    TLocalMs Begin = 0;
    TLocalMs End = 0;
    std::string EndedBy; // "connect", "stop", "end of log"
};
struct TConnectRow {
    TLocalMs Time;
    int64_t Elapsed;
};
struct TAttemptRun {
    TLocalMs First;
    TLocalMs Last;
    int64_t Count;
    std::string Reason;
};

// Entries each list keeps; those beyond are counted in NotListed.
inline constexpr std::size_t MaxListed = 2000;
inline constexpr TLocalMs NoTime = INT64_MIN;

struct TTimeline {
    std::vector<TStatePoint> States; // each change of the base state
    std::vector<TSpan> FailFast;     // windows without attempts
    std::vector<TSpan> Stalls;       // calls past their deadline
    std::vector<TOutage> Outages;    // the database away
    std::vector<TConnectRow> Connects;
    std::vector<TLocalMs> Losses;      // a connection lost
    std::vector<TAttemptRun> Attempts; // failed attempts, runs of one reason
    std::vector<TLocalMs> Starts, Stops;
    std::vector<TSpan> StartFailures;
    int64_t NotListed = 0;
    // Exact, whatever the lists keep.
    int64_t OutageCount = 0, OutageMs = 0, LossCount = 0, Reconnects = 0;
    TOutage Longest;

    // The builder's state between events.
    TDbState State = TDbState::Unknown;
    TLocalMs Trouble = NoTime;   // the first failed query since the last answer
    TLocalMs AwaySince = NoTime; // the open outage's start
    TLocalMs LastTime = NoTime;
    bool WasConnected = false;   // connected before the attempt under way
    int LastKind = -1;           // the kind of the last event, for its runs
    std::string LastKey;         // and its reason's key
};

// Adds Event to T; Key is its reason's key (what runs are compared by),
// Text its reason as the log wrote it first.
void Feed(TTimeline &T, const TEvent &Event, const std::string &Key, const std::string &Text);
// T as it stands at the end of the log: an outage still open ends at the
// last event.
TTimeline Finished(const TTimeline &T);

} // namespace kelm::report
