// Which files are read, as what, for which host; and the reading of them,
// side by side on as many threads as there are files (up to the cores).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "LogParser.h"
#include "ReportModel.h"

namespace kelm::report {

struct TInput {
    std::string Path;   // the file
    std::string Host;   // the host it belongs to (a log server's store: per line instead)
    TLogForm Form = TLogForm::ModuleFile;
    int64_t Day = 0;    // a module file's date (days since 1970-01-01)
    int Hour = 0;       // and hour
    std::string Module; // a module file's module file name
};

// Where an earlier run stopped in a file.
struct TFilePlace {
    uint64_t Offset = 0;     // the end of the last whole line read
    uint64_t Fingerprint = 0;// of the file's first bytes, up to 4 KiB
    uint64_t FingerprintBytes = 0;
    std::map<std::string, TParserState> Parsers; // by host ("" for a module file)
};

struct TReadOptions {
    TLocalMs Since = INT64_MIN;
    TLocalMs Until = INT64_MAX;
    unsigned Threads = 0; // 0: one per core
    // Called after each file, from any reading thread but one call at a
    // time, with the bytes read so far and in all (for the progress line).
    std::function<void(uint64_t Done, uint64_t Total)> Progress;
};

// The files that Paths name (files, or folders searched recursively), each
// with its host: a folder's files belong to the host named by Names[path]
// (the path as given), else by the folder's name (the name of the folder
// above, for a folder named "Logs"); a file given alone to the host whose
// folder holds its "Logs" folder. A module file is "HH_<module>.log" in a
// folder "YYYY_MM_DD"; other files ending in ".log" are a log server's
// store when their first line is a syslog message, else counted among the
// problems. Paths that cannot be read are counted there too.
std::vector<TInput> FindInputs(const std::vector<std::string> &Paths, const std::map<std::string, std::string> &Names,
                               TProblems &Problems, int64_t &Unreadable);

// Reads Inputs into Data. Places holds, by path, where an earlier run
// stopped, and is updated to where this one stopped. Names maps a log
// server's host names to report names. Returns the number of files that
// could not be read.
int64_t ReadInputs(const std::vector<TInput> &Inputs, const std::map<std::string, std::string> &Names,
                   const TReadOptions &Options, std::map<std::string, TFilePlace> &Places, TReportData &Data);

} // namespace kelm::report
