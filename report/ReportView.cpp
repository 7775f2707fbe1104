/*
 * Turns the gathered data into the sorted lists and time series that the outputs print. MakeView
 * runs Fill once for each host and once for the merge of all hosts. The merge leaves the timelines
 * out, so the outages and totals of the overall timeline are put together at the end from the
 * finished timelines of the hosts.
 */
#include "ReportView.h"

#include <algorithm>

namespace kelm::report {

namespace {

std::vector<TReasonGroup> Sorted(const std::map<std::string, TReasonGroup> &Groups)
{
    std::vector<TReasonGroup> Out;
    for (const auto &Entry : Groups)
        Out.push_back(Entry.second);
    // The map hands the groups over in key order and the sort is stable, so groups with equal
    // counts stay in key order.
    std::stable_sort(Out.begin(), Out.end(), [](const TReasonGroup &A, const TReasonGroup &B) { return A.Count > B.Count; });
    return Out;
}

// Before tells which figures rank higher. Equal figures are ordered by node number; without that,
// the order of the unordered map could decide which nodes make the list.
template <class Less>
std::vector<TNodeRow> Top(const std::unordered_map<int32_t, TNodeFigures> &Nodes, Less Before)
{
    std::vector<TNodeRow> Rows;
    Rows.reserve(Nodes.size());
    for (const auto &[Node, Figures] : Nodes)
        Rows.push_back({Node, Figures});
    const auto Order = [&](const TNodeRow &A, const TNodeRow &B) {
        if (Before(A.Figures, B.Figures))
            return true;
        if (Before(B.Figures, A.Figures))
            return false;
        return A.Node < B.Node;
    };
    const std::size_t N = std::min(Rows.size(), TopNodes);
    // Only the first N rows are put in order and the rest cut off: 25 nodes give 10 rows, 4 nodes
    // give 4.
    std::partial_sort(Rows.begin(), Rows.begin() + static_cast<std::ptrdiff_t>(N), Rows.end(), Order);
    Rows.resize(N);
    return Rows;
}

void Fill(THostView &View, THostData &Host)
{
    for (const auto &[Interval, Counts] : Host.Intervals) {
        const TLocalMs Time = Interval * IntervalMs;
        View.Totals.Merge(Counts);
        View.Series5m.push_back({Time, Counts});
        // In C++ the remainder keeps the sign, so HourMs is added and the remainder taken again to
        // round down before 0 too. With HourMs 3600000, Time 3900000 gives 3600000 and Time
        // -300000 gives -3600000.
        const TLocalMs HourStart = Time - ((Time % HourMs) + HourMs) % HourMs;
        // The intervals come in rising order, so a look at the last hour is enough. An hour
        // without intervals gets no point.
        if (View.Series1h.empty() || View.Series1h.back().Time != HourStart)
            View.Series1h.push_back({HourStart, {}});
        View.Series1h.back().Counts.Merge(Counts);
    }
    View.QueryFailures = Sorted(Host.QueryFailures);
    View.AttemptFailures = Sorted(Host.AttemptFailures);
    View.DeadlinePhases.assign(Host.DeadlinePhases.begin(), Host.DeadlinePhases.end());
    View.Modules.assign(Host.Modules.begin(), Host.Modules.end());
    View.NodesMost = Top(Host.Nodes, [](const TNodeFigures &A, const TNodeFigures &B) { return A.Requests > B.Requests; });
    View.NodesSlowest = Top(Host.Nodes, [](const TNodeFigures &A, const TNodeFigures &B) {
        return A.LatencyMax > B.LatencyMax;
    });
    View.NodesEchoed = Top(Host.Nodes, [](const TNodeFigures &A, const TNodeFigures &B) { return A.Echoed > B.Echoed; });
    View.NodesDistinct = static_cast<int64_t>(Host.Nodes.size());
    View.NodesDropped = Host.NodesDropped;
    View.EventsDropped = Host.EventsDropped;
    View.Lines = Host.Lines;
    View.Bytes = Host.Bytes;
    View.Files = Host.Files;
}

} // namespace

TReportView MakeView(TReportData &Data, TLocalMs Since, TLocalMs Until)
{
    TReportView View;
    View.Since = Since;
    View.Until = Until;
    View.Problems = Data.Problems;
    View.FilesRead = Data.FilesRead;
    View.FilesFailed = Data.FilesFailed;
    THostData All;
    bool Any = false;
    for (auto &[Name, Host] : Data.Hosts) {
        THostView H;
        H.Name = Name;
        Fill(H, Host);
        H.Timeline = Finished(Host.Timeline);
        if (!Host.Intervals.empty()) {
            const TLocalMs First = Host.Intervals.begin()->first * IntervalMs;
            // The end of the last interval, not its start.
            const TLocalMs Last = Host.Intervals.rbegin()->first * IntervalMs + IntervalMs;
            View.First = Any ? std::min(View.First, First) : First;
            View.Last = Any ? std::max(View.Last, Last) : Last;
            Any = true;
        }
        // The timeline stays with its host: every host's database is its own.
        All.Merge(Host, false);
        View.Hosts.push_back(std::move(H));
    }
    View.All.Name = "all hosts";
    Fill(View.All, All);
    TTimeline &AllLine = View.All.Timeline;
    for (const THostView &H : View.Hosts) {
        const TTimeline &T = H.Timeline;
        AllLine.Outages.insert(AllLine.Outages.end(), T.Outages.begin(), T.Outages.end());
        // Tested before OutageCount is raised below, as 0 means that Longest is not set yet. Of
        // equally long outages the earlier host's stays.
        if (T.OutageCount > 0 && (AllLine.OutageCount == 0 || T.Longest.End - T.Longest.Begin >
                                                                  AllLine.Longest.End - AllLine.Longest.Begin))
            AllLine.Longest = T.Longest;
        AllLine.OutageCount += T.OutageCount;
        // Hosts away at the same time add up: two hosts away for 10 minutes give 20.
        AllLine.OutageMs += T.OutageMs;
        AllLine.LossCount += T.LossCount;
        AllLine.Reconnects += T.Reconnects;
        AllLine.NotListed += T.NotListed;
    }
    return View;
}

} // namespace kelm::report
