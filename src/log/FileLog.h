// The file sink: a log that appends each line to a file.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/TimeSeparatedFileName.h"

namespace kelm {

// Appends lines to a file: a fixed one, or the one that a
// tTimeSeparatedFileName works out for each line. Every line opens, appends
// and closes the file.
//
// A line is "HH:NN:SS.ZZZ " (Write, WriteTo) or nothing (WriteRaw,
// WriteRawTo), the message, CR LF; at most 8191 bytes, the message cut so
// that the line end always fits. With a non-empty Prefix (and file name) a
// line goes to the file "<folder>Prefix_<name>" beside the current one. The
// write operations return false when the file name is empty or the file
// cannot be written; they do not throw for that (the error of a pattern
// without folder part passes through, see tTimeSeparatedFileName).
//
// Any thread may call any operation. Locking is taken care of in this
// class: each line holds the object's lock from working out its file name
// until its file is closed, so lines never mix and stand in the order in
// which they took the lock.
class tFileLog {
public:
    explicit tFileLog(std::string FileName);
    explicit tFileLog(tTimeSeparatedFileName FileNames);
    tFileLog(const tFileLog &) = delete;
    tFileLog &operator=(const tFileLog &) = delete;

    bool Write(std::string_view Message);
    bool WriteTo(std::string_view Message, std::string_view Prefix);
    bool WriteRaw(std::string_view Message);
    bool WriteRawTo(std::string_view Message, std::string_view Prefix);

    // The file that a line without prefix written now goes to, worked out as
    // for such a line (a folder of a tTimeSeparatedFileName is made when
    // missing); empty when there is none.
    std::string GetFileName();

private:
    bool WriteLine(std::string_view Message, std::string_view Prefix, bool TimeStamped);
    // The file name for a line now; FLock held.
    const std::string &CurrentFileName();

    std::mutex FLock; // held by each line from its file name to its file's close; guards FFileNames
    const std::string FFileName; // the fixed file name; unused with FFileNames
    std::optional<tTimeSeparatedFileName> FFileNames;
};

} // namespace kelm
