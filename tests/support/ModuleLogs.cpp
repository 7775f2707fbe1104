/*
 * Finds the log files of one module under a host folder and picks lines out of their text.
 * LogFiles is the base: reading, measuring and removing all walk its list, so they share one rule
 * for file names, and each call scans the disk afresh. ReadLogMessages joins the files in list
 * order, then splits the text and strips the time stamps. The functions that count messages or
 * take the last ones work on such a list in memory.
 */
#include "support/ModuleLogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/ModuleInfo.h"
#include "platform/Paths.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;

namespace kelm::test {

namespace {

// Two digits three times with two separators make 8, then a point, three digits and a blank: 8 + 1
// + 3 + 1 = 13.
constexpr std::size_t TimeStampLength = 13;

} // namespace

std::vector<std::string> LogFiles(const std::string &HostDir, const std::string &ModuleFile)
{
    std::vector<std::string> Files;
    const fs::path Logs = fs::path(HostDir) / "Logs";
    std::error_code Error;
    // With the error argument a missing folder is not an exception: a module that has logged
    // nothing has no files.
    if (!fs::is_directory(Logs, Error))
        return Files;
    const std::string Suffix = "_" + ModuleFile + ".log";
    for (const auto &Day : fs::directory_iterator(Logs, Error)) {
        if (!Day.is_directory())
            continue;
        for (const auto &File : fs::directory_iterator(Day.path(), Error)) {
            // The exact length keeps out modules whose names merely end alike: for "a.so" the
            // suffix has 9 characters, so "12_b_a.so.log" with 13 instead of 11 is refused. It
            // also guards the reads of Name[0] and Name[1].
            const std::string Name = File.path().filename().string();
            // "HH_<module>.log": two digits, then the suffix.
            if (Name.size() == 2 + Suffix.size() && std::isdigit(static_cast<unsigned char>(Name[0])) &&
                std::isdigit(static_cast<unsigned char>(Name[1])) && Name.compare(2, std::string::npos, Suffix) == 0)
                Files.push_back(File.path().string());
        }
    }
    // Directory order is unspecified. Day and hour have fixed widths, so sorting as text is
    // sorting by time: "09_" comes before "10_".
    std::sort(Files.begin(), Files.end());
    return Files;
}

std::string ReadLogBytes(const std::string &HostDir, const std::string &ModuleFile)
{
    std::string Bytes;
    for (const std::string &File : LogFiles(HostDir, ModuleFile))
        Bytes += ReadFile(File);
    return Bytes;
}

bool HasTimeStamp(const std::string &Line)
{
    if (Line.size() < TimeStampLength)
        return false;
    for (std::size_t I = 0; I < TimeStampLength; ++I) {
        const char C = Line[I];
        const bool Digit = std::isdigit(static_cast<unsigned char>(C)) != 0;
        switch (I) {
        case 2:
        case 5:
            if (Digit)
                return false;
            break;
        case 8:
            if (C != '.')
                return false;
            break;
        case 12:
            if (C != ' ')
                return false;
            break;
        default:
            if (!Digit)
                return false;
        }
    }
    return true;
}

// Empty lines are kept and a lone LF does not split: "a\r\n\r\nb" gives "a", "" and "b". A line
// without a stamp is returned whole.
std::vector<std::string> ReadLogMessages(const std::string &HostDir, const std::string &ModuleFile)
{
    const std::string Bytes = ReadLogBytes(HostDir, ModuleFile);
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Bytes.size()) {
        std::size_t End = Bytes.find("\r\n", Start);
        if (End == std::string::npos)
            End = Bytes.size();
        std::string Line = Bytes.substr(Start, End - Start);
        if (HasTimeStamp(Line))
            Line.erase(0, TimeStampLength);
        Lines.push_back(std::move(Line));
        // After a last line without CR LF this lies past the end, which also ends the loop.
        Start = End + 2;
    }
    return Lines;
}

void RemoveLogFiles(const std::string &HostDir, const std::string &ModuleFile)
{
    std::error_code Ignored;
    for (const std::string &File : LogFiles(HostDir, ModuleFile))
        fs::remove(File, Ignored);
}

uint64_t LogFileBytes(const std::string &HostDir, const std::string &ModuleFile)
{
    uint64_t Total = 0;
    for (const std::string &File : LogFiles(HostDir, ModuleFile)) {
        std::error_code Error;
        const auto Size = fs::file_size(File, Error);
        // On failure file_size returns the largest value of its type, which would spoil the sum,
        // so a file that has vanished since the listing is left out.
        if (!Error)
            Total += Size;
    }
    return Total;
}

// parent_path drops the delimiter, and LogFiles' callers pass HostDir with one, so it is put back.
std::string ProgramDir()
{
    return fs::path(kelm::HostExeFullPath()).parent_path().string() + kelm::PathDelimiter();
}

std::string ProgramName()
{
    return fs::path(kelm::HostExeFullPath()).filename().string();
}

std::size_t CountLines(const std::vector<std::string> &Messages, const std::string &Line)
{
    return static_cast<std::size_t>(std::count(Messages.begin(), Messages.end(), Line));
}

std::size_t CountContaining(const std::vector<std::string> &Messages, const std::string &Part)
{
    return static_cast<std::size_t>(std::count_if(Messages.begin(), Messages.end(), [&](const std::string &Line) {
        return Line.find(Part) != std::string::npos;
    }));
}

std::vector<std::string> LinesWith(const std::string &Text, const std::string &Needle)
{
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        std::size_t End = Text.find('\n', Start);
        // One past the LF, so each line keeps its line end, CR included, and Needle may contain
        // it.
        End = End == std::string::npos ? Text.size() : End + 1;
        std::string Line = Text.substr(Start, End - Start);
        if (Line.find(Needle) != std::string::npos)
            Lines.push_back(std::move(Line));
        Start = End;
    }
    return Lines;
}

std::string TailOf(const std::vector<std::string> &Messages, std::size_t Count)
{
    std::string Text;
    // The smaller of the two counts keeps the subtraction from wrapping below 0: 100 messages with
    // Count 40 start at 60, and 3 messages start at 0.
    for (std::size_t I = Messages.size() - std::min(Count, Messages.size()); I < Messages.size(); ++I)
        Text += Messages[I] + "\n";
    return Text;
}

} // namespace kelm::test
