// The reading of the module's log lines: one parser per file, fed one
// physical line at a time (without its line end), adding what each line
// says to the host's figures. Never throws on any input; a line it does not
// understand is counted among the problems with an example.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ReportModel.h"

namespace kelm::report {

// The form of a file's lines.
enum class TLogForm : uint8_t {
    ModuleFile, // "HH:NN:SS.ZZZ text", the date and hour from the file's place
    Syslog,     // rsyslog's RSYSLOG_SyslogProtocol23Format, one RFC 5424 message a line
};

// What a parser carries from one line to the next, and so from one run to
// the next when a file is read on from where an earlier run stopped.
struct TParserState {
    int64_t Line = 0;               // physical lines read
    TLocalMs LastTime = INT64_MIN;  // the time of the last stamped line
    int32_t PendingNode = INT32_MIN;// the node of the last command not yet answered
    bool Continuable = false;       // the last line may go on on the next physical line
    int64_t LastAnsweredInterval = INT64_MIN; // where the last answer was counted
    int64_t LastAnsweredRows = 0;
};

// Limits on what is read: longer lines are counted, not read.
inline constexpr std::size_t MaxLineBytes = 65536;

class TLogParser {
public:
    // Host receives the figures, Problems what was not understood; Label
    // names the file in examples. Day (days since 1970-01-01) and Hour come
    // from a module file's folder and name, and order its events among the
    // host's other files.
    TLogParser(TLogForm Form, THostData &Host, TProblems &Problems, std::string Label, int64_t Day, int Hour,
               std::string ModuleName);

    void SetState(const TParserState &State) { FState = State; }
    const TParserState &State() const { return FState; }

    // One physical line, without its line end (a trailing CR is dropped).
    void Line(std::string_view Text);
    // A line longer than MaxLineBytes: counted, its start shown.
    void LongLine(std::string_view Start, uint64_t Bytes);
    // The period reported: lines outside it are read but count nowhere, in
    // the timeline neither.
    void SetPeriod(TLocalMs Since, TLocalMs Until)
    {
        FSince = Since;
        FUntil = Until;
    }

private:
    void ModuleLine(std::string_view Text);
    void SyslogLine(std::string_view Text);
    // The message of a line stamped at Time (TLocalMs).
    void Message(TLocalMs Time, std::string_view Text);
    void ElapsedLine(TLocalMs Time, int64_t Elapsed, std::string_view Rest, std::string_view Whole);
    void TaskListLine(TLocalMs Time, int64_t Elapsed, std::string_view Rest, std::string_view Whole);
    void OpenFailed(TLocalMs Time, int64_t Elapsed, std::string_view Reason);
    void Outcome(TLocalMs Time, TOutcome Outcome, int32_t Node, int64_t Rows, int64_t Elapsed);
    void Event(TLocalMs Time, TLocalMs End, TEventKind Kind, int64_t Value = 0, std::string_view Reason = {});
    void Group(std::map<std::string, TReasonGroup> &Groups, TLocalMs Time, std::string_view Text);
    void Problem(const char *Kind, std::string_view Text);
    TCounts *Counts(TLocalMs Time);
    bool InPeriod(TLocalMs Time) const { return Time >= FSince && Time < FUntil; }

    TLogForm FForm;
    THostData &FHost;
    TProblems &FProblems;
    std::string FLabel;
    int64_t FDay;
    int FHour;
    std::string FModule;
    TParserState FState;
    TLocalMs FSince = INT64_MIN;
    TLocalMs FUntil = INT64_MAX;
    int64_t FCachedInterval = INT64_MIN; // the interval FCached belongs to
    TCounts *FCached = nullptr;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day);
// The date of a folder named "YYYY_MM_DD"; false when the name is none.
bool ParseDateFolder(std::string_view Name, int64_t &Day);
// The hour and module name of a file named "HH_<module file name>.log".
bool ParseHourFile(std::string_view Name, int &Hour, std::string &Module);
// "YYYY-MM-DD HH:NN[:SS[.ZZZ]]" or "YYYY-MM-DD" (or with 'T'): for --since
// and --until; false when the text is none of those.
bool ParseLocalTime(std::string_view Text, TLocalMs &Time);
// "YYYY-MM-DD HH:NN:SS.ZZZ" of Time.
std::string FormatLocalTime(TLocalMs Time, bool WithMs = true);
// The node that a setup request's text names, as the module reads it: the
// first item "Node=..." (any case), its value as an integer; -1 when none.
int32_t RequestNode(std::string_view Payload);

} // namespace kelm::report
