// The current time zone's rules (with their yearly daylight-saving dates
// where the system keeps them) applied to the given local time. Windows
// converts times from 1601 on only: earlier ones get no offset.
#include "LocalOffset.h"

#include <windows.h>

namespace vantrel {

namespace {

constexpr int64_t FileTimeUnitsPerSecond = 10000000;

bool AsFileTime(const SYSTEMTIME &Time, int64_t &Units) noexcept
{
    FILETIME File;
    if (!::SystemTimeToFileTime(&Time, &File))
        return false;
    Units = static_cast<int64_t>((static_cast<uint64_t>(File.dwHighDateTime) << 32) | File.dwLowDateTime);
    return true;
}

} // namespace

bool LocalUtcOffset(const TLocalTime &Time, long &Offset) noexcept
{
    if (Time.Year < 1601)
        return false;
    SYSTEMTIME Local{};
    Local.wYear = static_cast<WORD>(Time.Year);
    Local.wMonth = static_cast<WORD>(Time.Month);
    Local.wDay = static_cast<WORD>(Time.Day);
    Local.wHour = static_cast<WORD>(Time.Hour);
    Local.wMinute = static_cast<WORD>(Time.Minute);
    Local.wSecond = static_cast<WORD>(Time.Second);
    SYSTEMTIME Universal{};
    int64_t LocalUnits = 0;
    int64_t UniversalUnits = 0;
    if (!::TzSpecificLocalTimeToSystemTime(nullptr, &Local, &Universal) || !AsFileTime(Local, LocalUnits) ||
        !AsFileTime(Universal, UniversalUnits))
        return false;
    Offset = static_cast<long>((LocalUnits - UniversalUnits) / FileTimeUnitsPerSecond);
    return true;
}

} // namespace vantrel
