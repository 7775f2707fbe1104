#include "log/LogDates.h"

namespace kelm {

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
constexpr int64_t DaysFromCivil(int64_t Year, int64_t Month, int64_t Day) noexcept
{
    Year -= Month <= 2 ? 1 : 0;
    const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
    const int64_t YearOfEra = Year - Era * 400;
    const int64_t DayOfYear = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
    const int64_t DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + DayOfEra - 719468;
}

constexpr int64_t OleEpoch = DaysFromCivil(1899, 12, 30);

int64_t MillisecondsOfDay(const TSystemTime &Time) noexcept
{
    return ((static_cast<int64_t>(Time.Hour) * 60 + Time.Minute) * 60 + Time.Second) * 1000 + Time.Milliseconds;
}

} // namespace

int64_t DateTimeToMilliseconds(const TSystemTime &Time) noexcept
{
    return DaysFromCivil(Time.Year, Time.Month, Time.Day) * MillisecondsPerDay + MillisecondsOfDay(Time);
}

double DateTimeToOleDate(const TSystemTime &Time) noexcept
{
    const int64_t Days = DaysFromCivil(Time.Year, Time.Month, Time.Day) - OleEpoch;
    return static_cast<double>(Days) +
           static_cast<double>(MillisecondsOfDay(Time)) / static_cast<double>(MillisecondsPerDay);
}

} // namespace kelm
