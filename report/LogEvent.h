// One event of the database's state as a line of the log tells it, and
// local time as the lines give it.
#pragma once

#include <cstdint>

namespace kelm::report {

// Local time as the module's lines give it, in milliseconds since
// 1970-01-01 00:00 of the same clock (no time zone is applied).
using TLocalMs = int64_t;
inline constexpr TLocalMs IntervalMs = 5 * 60 * 1000;
inline constexpr TLocalMs HourMs = 60 * 60 * 1000;
inline constexpr TLocalMs DayMs = 24 * HourMs;

// One event of the database's state, or a run of events of one kind that
// follow each other in one file (Count of them, from Time to End).
enum class TEventKind : uint8_t {
    Start,        // Init_Plugin
    StartFailed,  // KELMSetupManager not initialized (Text: why)
    Stop,         // KELMSetupManager finalized
    Connecting,   // DBOpen:: Connecting
    Connected,    // DBOpen:: Successfully connected (Value: elapsed ms)
    Disconnected, // DBClose:: Successfully disconnected
    AttemptFailed,// DBOpen:: Cannot connect (Text: why), not a fail-fast skip
    FailFast,     // a fail-fast window begins (Value: its length in ms)
    Stalled,      // a call past its deadline: stalled from Time to End
    QueryFailed,  // a task-list query failed
    Worked,       // a task-list query answered
};

struct TEvent {
    TLocalMs Time = 0;
    TLocalMs End = 0;
    // The order of the lines: the hour of the file read (or of the line,
    // in a log server's store), then the line's number in it. Events are
    // taken in this order, which stays true when the clock repeats an hour.
    uint64_t Order = 0;
    TEventKind Kind = TEventKind::Worked;
    int64_t Value = 0;
    uint32_t Count = 1;
    uint32_t Reason = 0; // index into THostData::Reasons, or 0 for none
};

} // namespace kelm::report
