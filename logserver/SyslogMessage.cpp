/*
 * Turns a log line and its OLE date into one RFC 5424 message of limited length.
 * BuildSyslogMessage joins the fields in the order the standard fixes, with the time stamp from
 * FormatTimestamp, the nil value for unfit names and escapes in the executable's name. The
 * functions share no state, so they can run without a lock.
 */
#include "SyslogMessage.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "platform/Clock.h"

namespace vantrel {

namespace {

constexpr int64_t MillisecondsPerDay = 86400000;
// Days from 1899-12-30, the OLE epoch, to 1970-01-01.
constexpr int64_t OleEpochToUnixEpoch = 25569;

struct TCivilDate {
    int64_t Year;
    int Month; // 1..12
    int Day;   // 1..31
};

// The proleptic Gregorian date that lies Days after 1970-01-01.
TCivilDate CivilFromDays(int64_t Days) noexcept
{
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
    // shift the other months.
    Days += 719468;
    // An era is 400 years, 146097 days. The subtraction makes the division round down for days
    // before day 0.
    const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
    const int64_t DayOfEra = Days - Era * 146097;
    // For 1970-01-01, Days is 719468: era 4, day of era 135080, year of era 369, day of year 306,
    // month index 10. That is January 1, and the year is 369 + 1600 + 1 = 1970.
    const int64_t YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
    const int64_t DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
    const int64_t MonthIndex = (5 * DayOfYear + 2) / 153;
    const int Day = static_cast<int>(DayOfYear - (153 * MonthIndex + 2) / 5 + 1);
    const int Month = static_cast<int>(MonthIndex < 10 ? MonthIndex + 3 : MonthIndex - 9);
    return {YearOfEra + Era * 400 + (Month <= 2 ? 1 : 0), Month, Day};
}

bool IsPrintable(char C) noexcept
{
    return C >= 33 && C <= 126;
}

} // namespace

std::string FormatTimestamp(double OleDate)
{
    // The bound keeps the conversion to an integer in range; the exact limit on years is checked
    // on the date below.
    if (OleDate == 0.0 || !std::isfinite(OleDate) || std::fabs(OleDate) > 3.0e6)
        return std::string(NilValue);
    const double WholeDays = std::trunc(OleDate);
    int64_t Days = static_cast<int64_t>(WholeDays);
    // The fraction counts forward even on negative dates: -1.25 is day -1, 1899-12-29, at 06:00.
    int64_t Milliseconds = std::llround(std::fabs(OleDate - WholeDays) * static_cast<double>(MillisecondsPerDay));
    // Rounding can reach a full day: a fraction of 0.9999999999 gives 86400000, which becomes
    // 00:00 of the next day.
    if (Milliseconds >= MillisecondsPerDay) {
        Milliseconds -= MillisecondsPerDay;
        ++Days;
    }
    const TCivilDate Date = CivilFromDays(Days - OleEpochToUnixEpoch);
    if (Date.Year < 1 || Date.Year > 9999)
        return std::string(NilValue);

    const kelm::TSystemTime Local{static_cast<uint16_t>(Date.Year),
                                  static_cast<uint16_t>(Date.Month),
                                  static_cast<uint16_t>(Date.Day),
                                  static_cast<uint16_t>(Milliseconds / 3600000),
                                  static_cast<uint16_t>(Milliseconds / 60000 % 60),
                                  static_cast<uint16_t>(Milliseconds / 1000 % 60),
                                  static_cast<uint16_t>(Milliseconds % 1000)};
    long Offset = 0;
    if (!kelm::LocalUtcOffset(Local, Offset))
        return std::string(NilValue);
    const char Sign = Offset < 0 ? '-' : '+';
    // Split without the sign, or the remainder would be negative too: -12600 seconds give 210
    // minutes, printed as -03:30.
    const long OffsetMinutes = (Offset < 0 ? -Offset : Offset) / 60;

    char Buffer[64];
    std::snprintf(Buffer, sizeof Buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", static_cast<int>(Date.Year),
                  Date.Month, Date.Day, Local.Hour, Local.Minute, Local.Second,
                  static_cast<int>(Milliseconds % 1000), Sign, OffsetMinutes / 60, OffsetMinutes % 60);
    return Buffer;
}

std::string PrintableOrNil(std::string_view Text, std::size_t MaxLength)
{
    if (Text.empty() || Text.size() > MaxLength)
        return std::string(NilValue);
    for (char C : Text)
        if (!IsPrintable(C))
            return std::string(NilValue);
    return std::string(Text);
}

std::string EscapeParamValue(std::string_view Text)
{
    std::string Result;
    Result.reserve(Text.size());
    for (char C : Text) {
        // Unescaped, a quote in the name would end the value early.
        if (C == '"' || C == '\\' || C == ']')
            Result.push_back('\\');
        Result.push_back(C);
    }
    return Result;
}

std::string BuildSyslogMessage(const TOrigin &Origin, double Time, std::string_view HostExeName,
                               std::string_view ModuleFileName, std::string_view Prefix, std::string_view Message)
{
    std::string Result;
    Result.reserve(std::min(Message.size() + HostExeName.size() + 160, MaxMessageBytes));
    Result += '<';
    Result += std::to_string(SyslogPri);
    Result += ">1 ";
    Result += FormatTimestamp(Time);
    Result += ' ';
    Result += Origin.HostName;
    Result += ' ';
    Result += PrintableOrNil(ModuleFileName, MaxAppName);
    Result += ' ';
    Result += std::to_string(Origin.ProcessId);
    Result += ' ';
    Result += PrintableOrNil(Prefix, MaxMsgId);
    Result += " [";
    Result += OriginSdId;
    Result += " exe=\"";
    Result += EscapeParamValue(HostExeName);
    Result += "\"]";
    // Needs room for the space and at least one byte of text; the length left is taken after the
    // space is added.
    if (!Message.empty() && Result.size() + 1 < MaxMessageBytes) {
        Result += ' ';
        Result.append(Message.substr(0, MaxMessageBytes - Result.size()));
    }
    if (Result.size() > MaxMessageBytes)
        Result.resize(MaxMessageBytes);
    return Result;
}

} // namespace vantrel
