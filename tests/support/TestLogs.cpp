#include "support/TestFiles.h"
#include "support/TestLogs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace fs = std::filesystem;

namespace kelm::test {

namespace {

constexpr std::size_t TimeStampLength = 13;

std::string ExePath()
{
    std::error_code Error;
    return fs::read_symlink("/proc/self/exe", Error).string();
}

} // namespace

std::vector<std::string> LogFiles(const std::string &HostDir, const std::string &ModuleFile)
{
    std::vector<std::string> Files;
    const fs::path Logs = fs::path(HostDir) / "Logs";
    std::error_code Error;
    if (!fs::is_directory(Logs, Error))
        return Files;
    const std::string Suffix = "_" + ModuleFile + ".log";
    for (const auto &Day : fs::directory_iterator(Logs, Error)) {
        if (!Day.is_directory())
            continue;
        for (const auto &File : fs::directory_iterator(Day.path(), Error)) {
            const std::string Name = File.path().filename().string();
            // "HH_<module>.log": two digits, then the suffix.
            if (Name.size() == 2 + Suffix.size() && std::isdigit(static_cast<unsigned char>(Name[0])) &&
                std::isdigit(static_cast<unsigned char>(Name[1])) && Name.compare(2, std::string::npos, Suffix) == 0)
                Files.push_back(File.path().string());
        }
    }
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
        Start = End + 2;
    }
    return Lines;
}

::testing::AssertionResult IsElapsedLine(const std::string &Line, const std::string &Rest, bool Prefix)
{
    const std::size_t Close = Line.find("> ");
    if (Line.empty() || Line[0] != '<' || Close == std::string::npos || Close < 9)
        return ::testing::AssertionFailure() << "no elapsed field in \"" << Line << "\"";
    const std::string Field = Line.substr(1, Close - 1);
    const std::size_t Digits = Field.find_first_not_of(' ');
    if (Digits == std::string::npos || (Field.size() > 8 && Digits > 0) ||
        Field.find_first_not_of("0123456789", Digits) != std::string::npos)
        return ::testing::AssertionFailure() << "bad elapsed field \"" << Field << "\"";
    const std::string Text = Line.substr(Close + 2);
    if (Prefix ? Text.compare(0, Rest.size(), Rest) != 0 : Text != Rest)
        return ::testing::AssertionFailure() << "\"" << Text << "\" is not \"" << Rest << "\"";
    return ::testing::AssertionSuccess();
}

void RemoveLogFiles(const std::string &HostDir, const std::string &ModuleFile)
{
    std::error_code Ignored;
    for (const std::string &File : LogFiles(HostDir, ModuleFile))
        fs::remove(File, Ignored);
}

std::string TestProgramDir()
{
    return fs::path(ExePath()).parent_path().string() + "/";
}

std::string TestProgramName()
{
    return fs::path(ExePath()).filename().string();
}

} // namespace kelm::test
