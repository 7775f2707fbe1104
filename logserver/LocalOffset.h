// The local time zone's offset from UTC at a given local time, one
// implementation per system (LocalOffset_posix.cpp, LocalOffset_win32.cpp).
#pragma once

#include <cstdint>

namespace vantrel {

struct TLocalTime {
    int64_t Year; // 1..9999
    int Month;    // 1..12
    int Day;      // 1..31
    int Hour;
    int Minute;
    int Second;
};

// Offset (local time minus UTC, in seconds) in force at the local time Time;
// false when the system cannot tell.
bool LocalUtcOffset(const TLocalTime &Time, long &Offset) noexcept;

} // namespace vantrel
