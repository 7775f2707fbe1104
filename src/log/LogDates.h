// The log's dates and times as numbers: a count of milliseconds for the
// rotation of file names, the OLE Automation date for the log server.
#pragma once

#include <cstdint>

#include "platform/Clock.h"

namespace kelm {

// Milliseconds from 1970-01-01 00:00 to Time, both read on the same clock
// (Time's fields as they stand, local time for the log's times), by the
// proleptic Gregorian calendar; negative before 1970.
int64_t DateTimeToMilliseconds(const TSystemTime &Time) noexcept;

// Time as an OLE Automation date: days since 1899-12-30 00:00, with the time
// of day as the fraction of a day.
double DateTimeToOleDate(const TSystemTime &Time) noexcept;

} // namespace kelm
