// What kelm-report gathers from the module's logs: counts per host and per
// five-minute interval, the database's latencies, the connection events the
// timeline is made of, the call nodes, and what could not be read. Every
// part can be merged with another of the same kind, so that files are read
// side by side and a later run adds to a kept state; a merge of the parts
// gives exactly what one reading of all the input gives.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "LogEvent.h"
#include "Timeline.h"

namespace kelm::report {

// How a setup request ended, one of them per request.
enum class TOutcome : uint8_t {
    Answered,      // replies with rows
    Empty,         // no entries: echoed
    QueryFailed,   // the query failed: echoed
    NoConnection,  // the connection attempt failed: echoed
    FailFast,      // not tried inside a fail-fast window: echoed
    Deadline,      // a call past its deadline: echoed
    Cancelled,     // the call was cancelled: echoed
    NoMemory,      // the request not read or its reply not built: echoed
    NoNode,        // a request that names no node: echoed
    Count_
};
inline constexpr std::size_t OutcomeCount = static_cast<std::size_t>(TOutcome::Count_);
const char *OutcomeName(TOutcome Outcome);  // e.g. "answered", "fail_fast"
const char *OutcomeLabel(TOutcome Outcome); // e.g. "not tried (fail-fast)"

// Exact counts of millisecond values, sorted by value: percentiles read
// from it are exact. Kept sparse, since one interval sees few values.
class THistogram {
public:
    void Add(uint32_t Value, uint64_t Count = 1);
    void Merge(const THistogram &Other);
    uint64_t Total() const { return FTotal; }
    // The nearest-rank percentile (P in 0..100); 0 for an empty histogram.
    uint32_t Percentile(double P) const;
    uint32_t Max() const { return FValues.empty() ? 0 : FValues.back().first; }
    const std::vector<std::pair<uint32_t, uint64_t>> &Values() const { return FValues; }

private:
    std::vector<std::pair<uint32_t, uint64_t>> FValues; // value, count; ascending values
    uint64_t FTotal = 0;
};

// The figures of one interval (or of a whole period). Counts are signed: a
// reply that was counted answered and then not built moves to NoMemory in
// the interval of the later line.
struct TCounts {
    std::array<int64_t, OutcomeCount> Outcomes{};
    int64_t Rows = 0;          // rows sent back
    int64_t Commands = 0;      // "MSG:" lines, every command the worker took
    int64_t Connects = 0;
    int64_t AttemptsFailed = 0;
    int64_t FailFastWindows = 0;
    int64_t Starts = 0;
    int64_t Stops = 0;
    int64_t LogServerLines = 0; // lines read from the log server's store
    THistogram Latency;         // elapsed ms of the task-list lines

    int64_t Requests() const;
    int64_t Echoed() const { return Requests() - Outcomes[0]; }
    void Merge(const TCounts &Other);
};

// A group of texts that differ in their numbers only (elapsed times, ports):
// a failure's first line, a failed attempt's reason.
struct TReasonGroup {
    std::string Example; // the first text seen, cut to a few hundred bytes
    int64_t Count = 0;
    TLocalMs First = 0;
    TLocalMs Last = 0;
};

struct TNodeFigures {
    int64_t Requests = 0;
    int64_t Echoed = 0;
    int64_t Rows = 0;
    int64_t LatencySum = 0;
    int64_t LatencyCount = 0;
    uint32_t LatencyMax = 0;
    void Merge(const TNodeFigures &Other);
};

// What could not be read: a count per kind and the first few examples.
struct TProblem {
    int64_t Count = 0;
    std::vector<std::string> Examples; // "file:line: text", at most MaxExamples
};
inline constexpr std::size_t MaxExamples = 5;
inline constexpr std::size_t MaxNodesKept = 100000;
inline constexpr std::size_t MaxEventsKept = 100000; // of one file
inline constexpr std::size_t MaxReasonsKept = 500;

struct TProblems {
    std::map<std::string, TProblem> Kinds; // by kind, e.g. "line of an unknown form"
    void Add(const std::string &Kind, const std::string &Example);
    void Merge(const TProblems &Other);
    int64_t Total() const;
};

// Everything about one host.
struct THostData {
    std::map<int64_t, TCounts> Intervals; // by TLocalMs / IntervalMs
    // The events of one file read, in the order of their lines (Order),
    // until they are merged into the timeline of the host they belong to.
    std::vector<TEvent> Events;
    int64_t EventsDropped = 0; // beyond MaxEventsKept
    // Their reasons: the key (texts that differ in numbers only are one)
    // and the text as the log wrote it first.
    std::vector<std::string> ReasonKeys{std::string()}; // index 0: none
    std::vector<std::string> ReasonTexts{std::string()};
    std::unordered_map<std::string, uint32_t> ReasonIndex;
    TTimeline Timeline; // of every file merged in, in their order
    std::map<std::string, TReasonGroup> QueryFailures;   // by key: the failure's first line
    std::map<std::string, TReasonGroup> AttemptFailures; // by key: why the attempt failed
    std::map<std::string, int64_t> DeadlinePhases;       // echoes past a deadline, by phase
    std::map<std::string, int64_t> Modules;              // module file names, lines each
    std::unordered_map<int32_t, TNodeFigures> Nodes;
    int64_t NodesDropped = 0; // requests of nodes beyond MaxNodesKept
    int64_t Lines = 0;
    int64_t Bytes = 0;
    int64_t Files = 0;

    uint32_t ReasonId(const std::string &Key, std::string_view Text);
    void AddEvent(const TEvent &Event);
    // Adds Other's figures; with WithTimeline, Other's events (those of the
    // file that follows what this holds) go into the timeline.
    void Merge(const THostData &Other, bool WithTimeline = true);
};

struct TReportData {
    std::map<std::string, THostData> Hosts; // by host name
    TProblems Problems;
    int64_t FilesRead = 0;
    int64_t FilesFailed = 0;
    void Merge(TReportData &&Other);
};

// The key that groups texts that differ in their numbers only: every run of
// digits becomes "#", and the text is cut to MaxKeyBytes.
std::string ReasonKey(std::string_view Text);
inline constexpr std::size_t MaxKeyBytes = 300;

} // namespace kelm::report
