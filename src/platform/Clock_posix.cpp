#include "platform/Clock.h"

#include <langinfo.h>
#include <locale.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace kelm {

namespace {

// The character that follows the hour directive of the locale's time format
// ("%H:%M:%S" gives ':'). A format without an hour directive, or with another
// directive or a non-ASCII byte right after it, gives DefaultTimeSeparator.
char SeparatorFromTimeFormat(const char *Format) noexcept
{
    if (Format == nullptr)
        return DefaultTimeSeparator;
    // Each pass consumes a whole directive, so the second sign of "%%" does not start another. In
    // "%d %OH.%M" the scan passes "%d", skips the O, finds H and returns '.'.
    for (const char *P = std::strchr(Format, '%'); P != nullptr; P = std::strchr(P, '%')) {
        ++P;
        if (*P == 'E' || *P == 'O') // alternative-representation modifiers
            ++P;
        if (*P == '\0')
            break;
        const char Directive = *P++;
        if (Directive == 'H' || Directive == 'I' || Directive == 'k' || Directive == 'l') {
            const unsigned char Next = static_cast<unsigned char>(*P);
            if (Next > ' ' && Next < 0x7F && Next != '%')
                return static_cast<char>(Next);
            return DefaultTimeSeparator;
        }
        // These stand for a whole time, so the format itself shows no separator to read.
        if (Directive == 'T' || Directive == 'R' || Directive == 'r')
            return ':';
    }
    return DefaultTimeSeparator;
}

} // namespace

char LocaleTimeSeparator() noexcept
{
    // A null argument only queries the thread's locale and changes nothing.
    const locale_t Current = uselocale(static_cast<locale_t>(nullptr));
    // nl_langinfo_l is undefined for LC_GLOBAL_LOCALE; nl_langinfo reads that one.
    const char *Format = Current == LC_GLOBAL_LOCALE ? nl_langinfo(T_FMT) : nl_langinfo_l(T_FMT, Current);
    return SeparatorFromTimeFormat(Format);
}

bool LocalUtcOffset(const TSystemTime &Time, long &Offset) noexcept
{
    tm Probe{};
    // The tm structure counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    Probe.tm_year = Time.Year - 1900;
    Probe.tm_mon = Time.Month - 1;
    Probe.tm_mday = Time.Day;
    Probe.tm_hour = Time.Hour;
    Probe.tm_min = Time.Minute;
    Probe.tm_sec = Time.Second;
    // A negative value lets mktime decide whether daylight saving applies.
    Probe.tm_isdst = -1;
    // The result -1 is also a valid time, one second before the epoch, so errno decides; a value
    // left from an earlier call would look like a failure.
    errno = 0;
    if (mktime(&Probe) == static_cast<time_t>(-1) && errno != 0)
        return false;
    Offset = Probe.tm_gmtoff;
    return true;
}

TSystemTime GetLocalTime() noexcept
{
    TSystemTime Result{};
    timespec Now{};
    // On failure the result stays all zero, recognisable by its month and day of 0.
    if (clock_gettime(CLOCK_REALTIME, &Now) != 0)
        return Result;
    tm Local{};
    if (localtime_r(&Now.tv_sec, &Local) == nullptr)
        return Result;
    Result.Year = static_cast<uint16_t>(Local.tm_year + 1900);
    Result.Month = static_cast<uint16_t>(Local.tm_mon + 1);
    Result.Day = static_cast<uint16_t>(Local.tm_mday);
    Result.Hour = static_cast<uint16_t>(Local.tm_hour);
    Result.Minute = static_cast<uint16_t>(Local.tm_min);
    // A leap second (tm_sec 60) is shown as 59.
    Result.Second = static_cast<uint16_t>(Local.tm_sec > 59 ? 59 : Local.tm_sec);
    // The division truncates, so 999999999 ns gives 999 and never 1000.
    Result.Milliseconds = static_cast<uint16_t>(Now.tv_nsec / 1000000);
    return Result;
}

} // namespace kelm
