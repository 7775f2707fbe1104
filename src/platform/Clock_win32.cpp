#include "platform/Clock.h"

#include <windows.h>

namespace kelm {

namespace {


constexpr int64_t FileTimeUnitsPerSecond = 10000000;

bool AsFileTime(const SYSTEMTIME &Time, int64_t &Units) noexcept
{
    FILETIME File;
    if (!::SystemTimeToFileTime(&Time, &File))
        return false;
    // The high half is widened before the shift, which would otherwise exceed its 32 bits.
    Units = static_cast<int64_t>((static_cast<uint64_t>(File.dwHighDateTime) << 32) | File.dwLowDateTime);
    return true;
}

} // namespace

// The first character of LOCALE_STIME, the setting that the Regional Options
// of the control panel change.
char LocaleTimeSeparator() noexcept
{
    char Buffer[8] = {};
    // A result of 0 means failure, which includes a separator too long for the buffer.
    if (::GetLocaleInfoA(::GetThreadLocale(), LOCALE_STIME, Buffer, sizeof Buffer) <= 0 || Buffer[0] == '\0')
        return DefaultTimeSeparator;
    return Buffer[0];
}

// The current time zone's rules (with their yearly daylight-saving dates
// where the system keeps them) applied to the given local time.
bool LocalUtcOffset(const TSystemTime &Time, long &Offset) noexcept
{
    if (Time.Year < 1601)
        return false;
    SYSTEMTIME Local{};
    Local.wYear = Time.Year;
    Local.wMonth = Time.Month;
    Local.wDay = Time.Day;
    Local.wHour = Time.Hour;
    Local.wMinute = Time.Minute;
    Local.wSecond = Time.Second;
    SYSTEMTIME Universal{};
    int64_t LocalUnits = 0;
    int64_t UniversalUnits = 0;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &Local, &Universal) || !AsFileTime(Local, LocalUnits) ||
        !AsFileTime(Universal, UniversalUnits))
        return false;
    // Local 12:00 against 11:00 UTC differs by 36000000000 units, giving 3600 seconds.
    Offset = static_cast<long>((LocalUnits - UniversalUnits) / FileTimeUnitsPerSecond);
    return true;
}

TSystemTime GetLocalTime() noexcept
{
    SYSTEMTIME Now{};
    ::GetLocalTime(&Now);
    // The values must follow the field order of TSystemTime; the day of the week is dropped.
    return TSystemTime{Now.wYear, Now.wMonth, Now.wDay, Now.wHour, Now.wMinute, Now.wSecond, Now.wMilliseconds};
}

} // namespace kelm
