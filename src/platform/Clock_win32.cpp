#include "platform/Clock.h"

#include <windows.h>

namespace kelm {

namespace {

constexpr char DefaultTimeSeparator = ':';

// The first character of the time separator of the calling thread's locale
// (LOCALE_STIME, the setting that the Regional Options of the control panel
// change), or DefaultTimeSeparator when the locale gives none.
char ReadTimeSeparator() noexcept
{
    char Buffer[8] = {};
    if (::GetLocaleInfoA(::GetThreadLocale(), LOCALE_STIME, Buffer, sizeof Buffer) <= 0 || Buffer[0] == '\0')
        return DefaultTimeSeparator;
    return Buffer[0];
}

} // namespace

TSystemTime GetLocalTime() noexcept
{
    SYSTEMTIME Now{};
    ::GetLocalTime(&Now);
    return TSystemTime{Now.wYear, Now.wMonth, Now.wDay, Now.wHour, Now.wMinute, Now.wSecond, Now.wMilliseconds};
}

bool QueryPerformanceCounter(int64_t &Counter) noexcept
{
    LARGE_INTEGER Value{};
    if (!::QueryPerformanceCounter(&Value))
        return false;
    Counter = Value.QuadPart;
    return true;
}

bool QueryPerformanceFrequency(int64_t &Frequency) noexcept
{
    LARGE_INTEGER Value{};
    if (!::QueryPerformanceFrequency(&Value))
        return false;
    Frequency = Value.QuadPart;
    return true;
}

uint32_t GetTickCount() noexcept
{
    return ::GetTickCount();
}

char TimeSeparator() noexcept
{
    static const char Separator = ReadTimeSeparator();
    return Separator;
}

} // namespace kelm
