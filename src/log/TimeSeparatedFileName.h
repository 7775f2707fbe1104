// A log's file name worked out from a date/time pattern for each line.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Clock.h"

namespace kelm {

// The file of a line written now: the expansion of a date/time pattern with
// the local time, once the expansion's folder exists. Not safe for several
// threads: its owner's lock guards it (tFileLog's).
//
// An expansion is kept and given again until its next rotation, the end of
// the pattern's finest period (the hour, or the minute, second or
// millisecond when the pattern uses one), before which no field the pattern
// uses changes; or until the clock is set back before the period's start.
// Its folder is made sure of once per expansion, when it is made. A line
// that then cannot be written is tried once more with the name worked out in
// full (ForgetShortcut).
class tTimeSeparatedFileName {
public:
    explicit tTimeSeparatedFileName(std::string Pattern);

    // The expansion for the local time Now, its folder (and every missing
    // folder above it) made when missing. The empty name when the folder
    // cannot be made or the expansion is longer than the system takes (it is
    // never cut to another name). Throws std::runtime_error("Unable to
    // create directory") when the expansion has no folder part. The result
    // stays valid until the next call.
    const std::string &FileName(const TSystemTime &Now);
    // The same for the local time now.
    const std::string &FileName() { return FileName(GetLocalTime()); }

    // Called when a line could not be written to the name just given. True
    // when that name was the kept expansion, whose folder this line did not
    // look at: the expansion is dropped then, so that the next FileName
    // works the name out in full and makes its folder again.
    bool ForgetShortcut() noexcept;

private:
    std::string FPattern;
    // The length in milliseconds of the pattern's finest period: an hour,
    // or a minute, a second or a millisecond when the pattern uses that.
    int64_t FPeriodMs = 0;
    std::string FFileName; // the name last given; empty when none
    // FFileName is the expansion for every time from FKeptFrom up to, not
    // including, FNextRotation (DateTimeToMilliseconds of local times).
    bool FKept = false;
    int64_t FKeptFrom = 0;
    int64_t FNextRotation = 0;
    bool FShortcutTaken = false; // the last FileName gave the kept expansion
};

} // namespace kelm
