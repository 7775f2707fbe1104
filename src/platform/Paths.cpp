/*
 * Splits file names purely as text, without asking the file system. ExtractFilePath and
 * ExtractFileName cut at the same index, so their results joined give back the input.
 */
#include "platform/Paths.h"

namespace kelm {

namespace {

constexpr std::string_view PathDelimiter = "/";

// Index just past the folder part of FileName: 0 when it has none.
std::size_t FileNameStart(std::string_view FileName) noexcept
{
    const std::size_t Last = FileName.find_last_of(PathDelimiter);
    return Last == std::string_view::npos ? 0 : Last + 1;
}

} // namespace

std::string_view PathDelimiters() noexcept
{
    return PathDelimiter;
}

std::string ExtractFilePath(std::string_view FileName)
{
    return std::string(FileName.substr(0, FileNameStart(FileName)));
}

std::string ExtractFileName(std::string_view FileName)
{
    return std::string(FileName.substr(FileNameStart(FileName)));
}

std::string ChangeFileExt(std::string_view FileName, std::string_view Extension)
{
    const std::size_t NameStart = FileNameStart(FileName);
    const std::size_t Dot = FileName.rfind('.');
    // A dot in the folder part starts no extension: "a.b/c" has NameStart 4 and Dot 1, so the
    // whole name is kept, while "a/b.txt" is cut at 3.
    const std::size_t Stem = (Dot == std::string_view::npos || Dot < NameStart) ? FileName.size() : Dot;
    std::string Result(FileName.substr(0, Stem));
    // Extension must bring its own dot; an empty one just strips the old extension.
    Result.append(Extension);
    return Result;
}

} // namespace kelm
