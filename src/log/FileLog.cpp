#include "log/FileLog.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/Clock.h"
#include "platform/FileSystem.h"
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

// The line of Message in Line, time-stamped with the local time now or not;
// its length. The message is cut so that the line end always fits: a cut
// line never runs into the next one.
std::size_t BuildLine(char (&Line)[MaxLineBytes], std::string_view Message, bool TimeStamped)
{
    std::size_t Length = TimeStamped ? PutTimeStamp(Line, GetLocalTime()) : 0;
    const std::size_t MessageBytes = std::min(Message.size(), MaxLineBytes - LineEnd.size() - Length);
    std::memcpy(Line + Length, Message.data(), MessageBytes);
    Length += MessageBytes;
    std::memcpy(Line + Length, LineEnd.data(), LineEnd.size());
    return Length + LineEnd.size();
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

// Appends the line to FileName, or, with a Prefix, to its variant.
bool AppendLine(const std::string &FileName, std::string_view Prefix, const char *Line, std::size_t Length)
{
    if (Prefix.empty())
        return AppendToFile(FileName, Line, Length);
    return AppendToFile(PrefixedFileName(FileName, Prefix), Line, Length);
}

} // namespace

tFileLog::tFileLog(std::string FileName) : FFileName(std::move(FileName)) {}

tFileLog::tFileLog(tTimeSeparatedFileName FileNames) : FFileNames(std::move(FileNames)) {}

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

std::string tFileLog::GetFileName()
{
    const std::lock_guard<std::mutex> Guard(FLock);
    return CurrentFileName();
}

const std::string &tFileLog::CurrentFileName()
{
    return FFileNames ? FFileNames->FileName() : FFileName;
}

bool tFileLog::WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped)
{
    const std::lock_guard<std::mutex> Guard(FLock);
    const std::string &FileName = CurrentFileName();
    if (FileName.empty())
        return false;
    char Line[MaxLineBytes];
    const std::size_t Length = BuildLine(Line, Message, TimeStamped);
    if (AppendLine(FileName, Prefix, Line, Length))
        return true;
    // A kept name whose folder this line did not look at: once more with the
    // name worked out in full.
    if (!FFileNames || !FFileNames->ForgetShortcut())
        return false;
    const std::string &FullName = CurrentFileName();
    return !FullName.empty() && AppendLine(FullName, Prefix, Line, Length);
}

} // namespace kelm
