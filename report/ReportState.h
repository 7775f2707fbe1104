// The state file of --state: everything a run gathered and where it stopped
// in each file, so that the next run reads only what is new and reports the
// figures of all of it, exactly as one run over everything would.
#pragma once

#include <map>
#include <string>

#include "LogInputs.h"
#include "ReportModel.h"

namespace kelm::report {

// What the figures in a state depend on besides the files: a state made
// for another period is not used.
struct TStateSettings {
    TLocalMs Since;
    TLocalMs Until;
};

// Loads the state in Path into Data and Places. A missing file is an empty
// state (true). False, with Why, when the file cannot be read, is not a
// state or was made for other settings.
bool LoadState(const std::string &Path, const TStateSettings &Settings, TReportData &Data,
               std::map<std::string, TFilePlace> &Places, std::string &Why);
// Writes the state to Path (a new file renamed over the old one); false,
// with Why, when it cannot.
bool SaveState(const std::string &Path, const TStateSettings &Settings, const TReportData &Data,
               const std::map<std::string, TFilePlace> &Places, std::string &Why);

} // namespace kelm::report
