#include "log/TimeSeparatedFileName.h"

#include <utility>

#include "log/LogDates.h"
#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "rtl/FormatDateTime.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

constexpr int64_t HourMs = 3600000;
constexpr int64_t MinuteMs = 60000;
constexpr int64_t SecondMs = 1000;

// Time with every field finer than the period PeriodMs set to 0.
TSystemTime PeriodStart(TSystemTime Time, int64_t PeriodMs) noexcept
{
    if (PeriodMs >= SecondMs)
        Time.Milliseconds = 0;
    if (PeriodMs >= MinuteMs)
        Time.Second = 0;
    if (PeriodMs >= HourMs)
        Time.Minute = 0;
    return Time;
}

} // namespace

tTimeSeparatedFileName::tTimeSeparatedFileName(std::string Pattern) : FPattern(std::move(Pattern))
{
    // Every field is written with all its digits at a fixed width, so a
    // field the pattern uses changes the expansion when each of its digits
    // changes. The date and the hour count as used whatever the pattern.
    const TSystemTime Probe{2001, 1, 1, 0, 0, 0, 0};
    const std::size_t Length = MaxPathLength() + 1;
    const std::string Plain = FormatDateTime(FPattern, Probe, Length);
    const auto Uses = [&](uint16_t TSystemTime::*Field, uint16_t Value) {
        TSystemTime Changed = Probe;
        Changed.*Field = Value;
        return FormatDateTime(FPattern, Changed, Length) != Plain;
    };
    if (Uses(&TSystemTime::Milliseconds, 111))
        FPeriodMs = 1;
    else if (Uses(&TSystemTime::Second, 11))
        FPeriodMs = SecondMs;
    else if (Uses(&TSystemTime::Minute, 11))
        FPeriodMs = MinuteMs;
    else
        FPeriodMs = HourMs;
}

const std::string &tTimeSeparatedFileName::FileName(const TSystemTime &Now)
{
    const int64_t NowMs = DateTimeToMilliseconds(Now);
    if (FKept && NowMs >= FKeptFrom && NowMs < FNextRotation) {
        FShortcutTaken = true;
        return FFileName;
    }
    FShortcutTaken = false;
    FKept = false;
    FFileName.clear();
    std::string Expansion = FormatDateTime(FPattern, Now, MaxPathLength() + 1);
    // A cut expansion would name another file: no line goes there.
    if (Expansion.size() > MaxPathLength() || !ForceDirectories(ExtractFilePath(Expansion)))
        return FFileName;
    FFileName = std::move(Expansion);
    FKeptFrom = DateTimeToMilliseconds(PeriodStart(Now, FPeriodMs));
    FNextRotation = FKeptFrom + FPeriodMs;
    FKept = true;
    return FFileName;
}

bool tTimeSeparatedFileName::ForgetShortcut() noexcept
{
    const bool Taken = FShortcutTaken;
    FShortcutTaken = false;
    FKept = false;
    return Taken;
}

} // namespace kelm
