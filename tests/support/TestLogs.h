// Reading what a module log wrote: the hourly files
// "<host folder>Logs/YYYY_MM_DD/HH_<module file>.log".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::test {

// The paths of every log file of ModuleFile under HostDir (with its trailing
// '/'), oldest first.
std::vector<std::string> LogFiles(const std::string &HostDir, const std::string &ModuleFile);
// Their bytes, one after the other.
std::string ReadLogBytes(const std::string &HostDir, const std::string &ModuleFile);
// Their lines (split at CR LF) with the "HH:NN:SS.ZZZ " time stamp taken off
// the lines that carry one.
std::vector<std::string> ReadLogMessages(const std::string &HostDir, const std::string &ModuleFile);
// Removes those files.
void RemoveLogFiles(const std::string &HostDir, const std::string &ModuleFile);

// The folder of the running test program, with its trailing '/'.
std::string TestProgramDir();
// The file name of the running test program, which is the module file name
// of the module log that a test program creates for itself.
std::string TestProgramName();

// Line is "<", the elapsed milliseconds right-aligned in eight characters
// (wider when needed), "> " and Rest (or, with Prefix, text beginning with Rest).
::testing::AssertionResult IsElapsedLine(const std::string &Line, const std::string &Rest, bool Prefix = false);

// True when Line begins with a time stamp of the form "DD:DD:DD.DDD ".
bool HasTimeStamp(const std::string &Line);

} // namespace kelm::test
