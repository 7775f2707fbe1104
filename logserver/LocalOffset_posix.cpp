/*
 * Gets the UTC offset from mktime, which fills in tm_gmtoff.
 */
#include "LocalOffset.h"

#include <time.h>

#include <cerrno>

namespace vantrel {

bool LocalUtcOffset(const TLocalTime &Time, long &Offset) noexcept
{
    tm Probe{};
    Probe.tm_year = static_cast<int>(Time.Year - 1900);
    Probe.tm_mon = Time.Month - 1;
    Probe.tm_mday = Time.Day;
    Probe.tm_hour = Time.Hour;
    Probe.tm_min = Time.Minute;
    Probe.tm_sec = Time.Second;
    Probe.tm_isdst = -1;
    // A result of -1 is also the valid second before 1970 UTC, so errno decides.
    errno = 0;
    if (mktime(&Probe) == static_cast<time_t>(-1) && errno != 0)
        return false;
    Offset = Probe.tm_gmtoff;
    return true;
}

} // namespace vantrel
