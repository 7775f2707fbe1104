// The module log's class: the log-server sink first, the hourly file after.
#pragma once

#include <string>
#include <string_view>

#include "log/FileLog.h"
#include "log/LogServerBinding.h"
#include "log/LogServerSink.h"

namespace kelm {

// Offers every line to the log-server client library first (tLogServerSink,
// bound for a non-empty log-server name); a line goes to the file, a
// tFileLog whose names a tTimeSeparatedFileName works out from the pattern,
// only when the library refuses it or no library is bound. Without a
// library it is that file log alone. The library is called without the
// file's lock, from any thread that writes. An error raised by the library
// leaves the operation without writing the line.
class tUniLog {
public:
    tUniLog(std::string Pattern, const std::string &LogServerName, TLogServerBinding Binding = {});

    // As tFileLog's; the library gets the time now with Write and WriteTo,
    // 0 with WriteRaw and WriteRawTo, and the prefix (empty for Write and
    // WriteRaw).
    bool Write(std::string_view Message);
    bool WriteTo(std::string_view Message, std::string_view Prefix);
    bool WriteRaw(std::string_view Message);
    bool WriteRawTo(std::string_view Message, std::string_view Prefix);

    // The file that a line refused by the library would go to now (see
    // tFileLog::GetFileName).
    std::string GetFileName() { return FFile.GetFileName(); }

private:
    // Bound before the file's pattern is looked at; released after the file
    // log is gone.
    tLogServerSink FLogServer;
    tFileLog FFile;
};

} // namespace kelm
