// Local time and the locale's time separator. (Elapsed times are
// std::chrono::steady_clock's.)
#pragma once

#include <cstdint>

namespace kelm {

struct TSystemTime {
    uint16_t Year;
    uint16_t Month;   // 1..12
    uint16_t Day;     // 1..31
    uint16_t Hour;    // 0..23
    uint16_t Minute;
    uint16_t Second;
    uint16_t Milliseconds;
};

// The local date and time now, to the millisecond.
TSystemTime GetLocalTime() noexcept;

// The offset of local time from UTC (local minus UTC, in seconds) in force
// at the local time Time, by the time zone's rules; false when the system
// cannot tell (Windows converts times from 1601 on only).
bool LocalUtcOffset(const TSystemTime &Time, long &Offset) noexcept;

inline constexpr char DefaultTimeSeparator = ':';
// The time separator of the calling thread's locale, read anew;
// DefaultTimeSeparator when the locale gives none.
char LocaleTimeSeparator() noexcept;
// The same for the thread that first asks, read once and kept. The module
// asks at load.
char TimeSeparator() noexcept;

} // namespace kelm
