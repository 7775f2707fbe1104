#include "log/uLog.h"

#include <algorithm>
#include <cstring>

#include "platform/FileSystem.h"
#include "platform/FormatDateTime.h"
#include "platform/Paths.h"

namespace kelm {

namespace {

// A line is built in a fixed buffer and written in one call: at most this
// many bytes, the line end included.
constexpr std::size_t MaxLineBytes = 8191;
constexpr std::string_view LineEnd = "\r\n";
constexpr std::string_view TimeStampPattern = "HH:NN:SS.ZZZ ";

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
    if (TimeStamped) {
        const std::string Stamp = FormatDateTime(TimeStampPattern, GetLocalTime());
        Length = std::min(Stamp.size(), MaxLineBytes - LineEnd.size());
        std::memcpy(Line, Stamp.data(), Length);
    }
    // The message is cut so that the line end always fits: a cut line never
    // runs into the next one.
    const std::size_t MessageBytes = std::min(Message.size(), MaxLineBytes - LineEnd.size() - Length);
    std::memcpy(Line + Length, Message.data(), MessageBytes);
    Length += MessageBytes;
    std::memcpy(Line + Length, LineEnd.data(), LineEnd.size());
    Length += LineEnd.size();

    return AppendToFile(FileName, Line, Length);
}

tTimeSeparatedFileLog::tTimeSeparatedFileLog(std::string Pattern)
    : tFileLog(std::string()), FPattern(std::move(Pattern))
{
}

std::string tTimeSeparatedFileLog::GetFileName()
{
    std::string Expansion = FormatDateTime(FPattern, GetLocalTime());
    if (ForceDirectories(ExtractFilePath(Expansion)))
        FFileName = std::move(Expansion);
    else
        FFileName.clear();
    return FFileName;
}

} // namespace kelm
