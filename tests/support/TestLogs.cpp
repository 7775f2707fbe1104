/*
 * Checks single log lines and ties the test program's module log to the life of an object.
 * IsElapsedLine takes a line apart from the left and fails at the first part that is wrong.
 * TProgramLog keeps no state: its static readers go to the files on disk by the program's folder
 * and name, so they work after the log is freed too.
 */
#include "support/TestLogs.h"

#include "log/ModuleLog.h"

namespace kelm::test {

::testing::AssertionResult IsElapsedLine(const std::string &Line, const std::string &Rest, bool Prefix)
{
    // An eight-character field puts the '>' at index 9: "<      42> x" gives Close 9 and Digits 6.
    const std::size_t Close = Line.find("> ");
    if (Line.empty() || Line[0] != '<' || Close == std::string::npos || Close < 9)
        return ::testing::AssertionFailure() << "no elapsed field in \"" << Line << "\"";
    const std::string Field = Line.substr(1, Close - 1);
    const std::size_t Digits = Field.find_first_not_of(' ');
    // Padding may only fill up to eight characters, so a wider field has to begin with a digit.
    if (Digits == std::string::npos || (Field.size() > 8 && Digits > 0) ||
        Field.find_first_not_of("0123456789", Digits) != std::string::npos)
        return ::testing::AssertionFailure() << "bad elapsed field \"" << Field << "\"";
    const std::string Text = Line.substr(Close + 2);
    if (Prefix ? Text.compare(0, Rest.size(), Rest) != 0 : Text != Rest)
        return ::testing::AssertionFailure() << "\"" << Text << "\" is not \"" << Rest << "\"";
    return ::testing::AssertionSuccess();
}

TProgramLog::TProgramLog(TStart Start)
{
    RemoveFiles();
    if (Start == Created)
        kelm::CreateModuleLog();
}

TProgramLog::~TProgramLog()
{
    // Freed before the files go: a line logged after the removal would make them again.
    kelm::FreeModuleLog();
    RemoveFiles();
}

std::vector<std::string> TProgramLog::Messages()
{
    return ReadLogMessages(ProgramDir(), ProgramName());
}

std::string TProgramLog::Bytes()
{
    return ReadLogBytes(ProgramDir(), ProgramName());
}

void TProgramLog::RemoveFiles()
{
    RemoveLogFiles(ProgramDir(), ProgramName());
}

} // namespace kelm::test
