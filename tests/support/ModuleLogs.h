// What a module log wrote: the hourly files
// "<host folder>Logs/YYYY_MM_DD/HH_<module file>.log" (with the system's path
// delimiter).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelm::test {

// The paths of every log file of ModuleFile under HostDir (with its trailing
// path delimiter), oldest first.
std::vector<std::string> LogFiles(const std::string &HostDir, const std::string &ModuleFile);
// Their bytes, one after the other.
std::string ReadLogBytes(const std::string &HostDir, const std::string &ModuleFile);
// Their total size in bytes.
uint64_t LogFileBytes(const std::string &HostDir, const std::string &ModuleFile);
// Their lines (split at CR LF) with the "HH:NN:SS.ZZZ " time stamp taken off
// the lines that carry one.
std::vector<std::string> ReadLogMessages(const std::string &HostDir, const std::string &ModuleFile);
// Removes those files.
void RemoveLogFiles(const std::string &HostDir, const std::string &ModuleFile);

// The messages from Messages that equal Line.
std::size_t CountLines(const std::vector<std::string> &Messages, const std::string &Line);
// The messages from Messages that contain Part.
std::size_t CountContaining(const std::vector<std::string> &Messages, const std::string &Part);

// The lines of Text (a log's bytes, or what a log server was sent) that
// hold Needle, each with its line end.
std::vector<std::string> LinesWith(const std::string &Text, const std::string &Needle);

// The last Count of Messages, one a line: for a failure message.
std::string TailOf(const std::vector<std::string> &Messages, std::size_t Count = 40);

// True when Line begins with a time stamp of the form "DD:DD:DD.DDD ".
bool HasTimeStamp(const std::string &Line);

// The folder of the running program, with its trailing path delimiter: the
// host folder of every module it loads.
std::string ProgramDir();
// The file name of the running program, which is the module file name of
// the module log that a test program creates for itself.
std::string ProgramName();

} // namespace kelm::test
