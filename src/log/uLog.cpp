#include "log/uLog.h"

#include <algorithm>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/Paths.h"
#include "rtl/FormatDateTime.h"
#include "rtl/SysUtils.h"

namespace kelm {

namespace {

// A line is built in a fixed buffer and written in one call: at most this
// many bytes, the line end included.
constexpr std::size_t MaxLineBytes = 8191;
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view TimeStampPattern = "HH:NN:SS.ZZZ ";

// Writes the time stamp "HH:NN:SS.ZZZ " of Time into Out, as the date/time
// formatter would expand TimeStampPattern; its length.
std::size_t PutTimeStamp(char *Out, const TSystemTime &Time)
{
    if (Time.Hour > 99 || Time.Minute > 99 || Time.Second > 99 || Time.Milliseconds > 999) {
        const std::string Stamp = FormatDateTime(TimeStampPattern, Time);
        const std::size_t Length = std::min(Stamp.size(), MaxLineBytes - LineEnd.size());
        std::memcpy(Out, Stamp.data(), Length);
        return Length;
    }
    const char Separator = TimeSeparator();
    const auto Two = [&Out](unsigned Value, std::size_t At) {
        Out[At] = static_cast<char>('0' + Value / 10);
        Out[At + 1] = static_cast<char>('0' + Value % 10);
    };
    Two(Time.Hour, 0);
    Out[2] = Separator;
    Two(Time.Minute, 3);
    Out[5] = Separator;
    Two(Time.Second, 6);
    Out[8] = '.';
    Out[9] = static_cast<char>('0' + Time.Milliseconds / 100);
    Two(Time.Milliseconds % 100u, 10);
    Out[12] = ' ';
    return 13;
}

// FileName with Prefix and '_' put in front of its file-name part.
std::string PrefixedFileName(const std::string &FileName, std::string_view Prefix)
{
    std::string Result = ExtractFilePath(FileName);
    Result.append(Prefix);
    Result.push_back('_');
    Result.append(ExtractFileName(FileName));
    return Result;
}

} // namespace

tFileLog::tFileLog(std::string FileName) : FFileName(std::move(FileName)) {}

std::string tFileLog::GetFileName()
{
    return FFileName;
}

bool tFileLog::Write(std::string_view Message)
{
    return WriteLine(Message, {}, true);
}

bool tFileLog::WriteTo(std::string_view Message, std::string_view Prefix)
{
    return WriteLine(Message, Prefix, true);
}

bool tFileLog::WriteRaw(std::string_view Message)
{
    return WriteLine(Message, {}, false);
}

bool tFileLog::WriteRawTo(std::string_view Message, std::string_view Prefix)
{
    return WriteLine(Message, Prefix, false);
}

bool tFileLog::WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped)
{
    TCriticalSectionGuard Guard(FLock);

    std::string FileName = GetFileName();
    if (!Prefix.empty() && !FileName.empty())
        FileName = PrefixedFileName(FileName, Prefix);
    if (FileName.empty())
        return false;

    char Line[MaxLineBytes];
    std::size_t Length = 0;
    if (TimeStamped)
        Length = PutTimeStamp(Line, GetLocalTime());
    // The message is cut so that the line end always fits: a cut line never
    // runs into the next one.
    const std::size_t MessageBytes = std::min(Message.size(), MaxLineBytes - LineEnd.size() - Length);
    std::memcpy(Line + Length, Message.data(), MessageBytes);
    Length += MessageBytes;
    std::memcpy(Line + Length, LineEnd.data(), LineEnd.size());
    Length += LineEnd.size();

    if (AppendToFile(FileName, Line, Length))
        return true;
    if (!ForgetShortcuts())
        return false;
    FileName = GetFileName();
    if (!Prefix.empty() && !FileName.empty())
        FileName = PrefixedFileName(FileName, Prefix);
    return !FileName.empty() && AppendToFile(FileName, Line, Length);
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string Pattern)
    : tFileLog(std::string()), FPattern(std::move(Pattern))
{
    // Every field is written with all its digits at a fixed width, so a
    // field the pattern uses changes the expansion when each of its digits
    // changes.
    const TSystemTime Probe{2001, 1, 1, 0, 0, 0, 0};
    const std::size_t Length = MaxPathLength() + 1;
    const std::string Plain = FormatDateTime(FPattern, Probe, Length);
    const auto Uses = [&](uint16_t TSystemTime::*Field, uint16_t Value) {
        TSystemTime Changed = Probe;
        Changed.*Field = Value;
        return FormatDateTime(FPattern, Changed, Length) != Plain;
    };
    FUsesMinute = Uses(&TSystemTime::Minute, 11);
    FUsesSecond = Uses(&TSystemTime::Second, 11);
    FUsesMilliseconds = Uses(&TSystemTime::Milliseconds, 111);
}

bool tTimeSeparatedFileLog::SameExpansion(const TSystemTime &Time) const noexcept
{
    const TSystemTime &Then = FExpandedAt;
    return Time.Year == Then.Year && Time.Month == Then.Month && Time.Day == Then.Day && Time.Hour == Then.Hour &&
           (!FUsesMinute || Time.Minute == Then.Minute) && (!FUsesSecond || Time.Second == Then.Second) &&
           (!FUsesMilliseconds || Time.Milliseconds == Then.Milliseconds);
}

std::string tTimeSeparatedFileLog::GetFileName()
{
    const TSystemTime Now = GetLocalTime();
    FShortcutTaken = false;
    if (FExpansionKept && SameExpansion(Now)) {
        FShortcutTaken = true;
        FFileName = FExpansion;
        return FFileName;
    }
    std::string Expansion = FormatDateTime(FPattern, Now, MaxPathLength() + 1);
    if (Expansion.size() > MaxPathLength()) {
        // Cut, the name would name another file: no line goes there.
        FExpansionKept = false;
        FFileName.clear();
        return FFileName;
    }
    std::string Folder = ExtractFilePath(Expansion);
    bool Ready;
    if (!FReadyFolder.empty() && Folder == FReadyFolder) {
        FShortcutTaken = true;
        Ready = true;
    } else {
        Ready = ForceDirectories(Folder);
    }
    if (Ready) {
        FReadyFolder = std::move(Folder);
        FExpansion = Expansion;
        FExpandedAt = Now;
        FExpansionKept = true;
        FFileName = std::move(Expansion);
    } else {
        FReadyFolder.clear();
        FExpansionKept = false;
        FFileName.clear();
    }
    return FFileName;
}

bool tTimeSeparatedFileLog::ForgetShortcuts()
{
    const bool Taken = FShortcutTaken;
    FShortcutTaken = false;
    FExpansionKept = false;
    FReadyFolder.clear();
    return Taken;
}

} // namespace kelm
