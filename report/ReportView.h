// The report as the outputs show it: for each host and for all of them,
// the totals, the series in five-minute and hourly steps, the database's
// timeline and outages, the connection tables and the call nodes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ReportModel.h"
#include "Timeline.h"

namespace kelm::report {

struct TNodeRow {
    int32_t Node;
    TNodeFigures Figures;
};

struct TSeriesPoint {
    TLocalMs Time; // the interval's start
    TCounts Counts;
};

struct THostView {
    std::string Name;
    TCounts Totals;
    std::vector<TSeriesPoint> Series5m; // only intervals with something in them
    std::vector<TSeriesPoint> Series1h;
    TTimeline Timeline;
    std::vector<TReasonGroup> QueryFailures;   // most frequent first
    std::vector<TReasonGroup> AttemptFailures; // most frequent first
    std::vector<std::pair<std::string, int64_t>> DeadlinePhases;
    std::vector<std::pair<std::string, int64_t>> Modules;
    std::vector<TNodeRow> NodesMost, NodesSlowest, NodesEchoed; // top lists
    int64_t NodesDistinct = 0;
    int64_t NodesDropped = 0;
    int64_t EventsDropped = 0;
    int64_t Lines = 0, Bytes = 0, Files = 0;
};

struct TReportView {
    TLocalMs First = 0, Last = 0; // the period the figures cover (first and last interval)
    TLocalMs Since = INT64_MIN, Until = INT64_MAX;
    std::vector<THostView> Hosts; // by name
    THostView All;                // every host together
    TProblems Problems;
    int64_t FilesRead = 0, FilesFailed = 0;
};

inline constexpr std::size_t TopNodes = 10;

// Makes the view of Data; Since/Until as the period was asked.
TReportView MakeView(TReportData &Data, TLocalMs Since, TLocalMs Until);

} // namespace kelm::report
