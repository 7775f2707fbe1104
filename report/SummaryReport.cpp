/*
 * Prints the report as a few lines of plain text and brings durations and sizes into readable
 * form. WriteSummary takes its main figures from the view of all hosts, adds a line for each host
 * when there are several, and ends with the problems by kind.
 */
#include <cstdio>
#include <string>

#include "LogParser.h"
#include "ReportOutputs.h"

namespace kelm::report {

// Negative input counts as 0. From one minute on, the rest is cut off and not rounded: 61500 gives
// "1 min 01 s" and 3659999 gives "1 h 00 min".
std::string FormatDuration(int64_t Ms)
{
    char Buffer[64];
    if (Ms < 0)
        Ms = 0;
    if (Ms < 1000)
        std::snprintf(Buffer, sizeof Buffer, "%lld ms", static_cast<long long>(Ms));
    else if (Ms < 60000)
        std::snprintf(Buffer, sizeof Buffer, "%.1f s", static_cast<double>(Ms) / 1000.0);
    else if (Ms < HourMs)
        std::snprintf(Buffer, sizeof Buffer, "%lld min %02lld s", static_cast<long long>(Ms / 60000),
                      static_cast<long long>(Ms / 1000 % 60));
    else
        std::snprintf(Buffer, sizeof Buffer, "%lld h %02lld min", static_cast<long long>(Ms / HourMs),
                      static_cast<long long>(Ms / 60000 % 60));
    return Buffer;
}

namespace {

// The units are powers of two: 1572864 gives "1.5 MB". Below 1048576 the number is printed in
// full.
std::string Bytes(int64_t N)
{
    char Buffer[32];
    if (N >= (1LL << 30))
        std::snprintf(Buffer, sizeof Buffer, "%.2f GB", static_cast<double>(N) / (1 << 30));
    else if (N >= (1LL << 20))
        std::snprintf(Buffer, sizeof Buffer, "%.1f MB", static_cast<double>(N) / (1 << 20));
    else
        std::snprintf(Buffer, sizeof Buffer, "%lld bytes", static_cast<long long>(N));
    return Buffer;
}

std::string Echoes(const TCounts &C)
{
    std::string Text;
    // Starts at 1 because WriteSummary prints Outcomes[0] itself as the answered requests. The
    // first entry found brings the colon, so without any the text is empty and the line ends after
    // the number of echoes.
    for (std::size_t I = 1; I < OutcomeCount; ++I) {
        if (C.Outcomes[I] == 0)
            continue;
        Text += Text.empty() ? ": " : ", ";
        Text += std::string(OutcomeLabel(static_cast<TOutcome>(I))) + " " + std::to_string(C.Outcomes[I]);
    }
    return Text;
}

// Writes no line end; the callers add it. The early return also keeps Longest from being printed
// when no outage has set it.
void Away(std::ostream &Out, const TTimeline &T)
{
    if (T.OutageCount == 0) {
        Out << "database never away";
        return;
    }
    Out << "database away " << T.OutageCount << (T.OutageCount == 1 ? " time, " : " times, ")
        << FormatDuration(T.OutageMs) << " in all (longest " << FormatDuration(T.Longest.End - T.Longest.Begin)
        << " from " << FormatLocalTime(T.Longest.Begin) << ")";
}

} // namespace

void WriteSummary(std::ostream &Out, const TReportView &View)
{
    const TCounts &C = View.All.Totals;
    Out << "kelm-report: " << View.Hosts.size() << (View.Hosts.size() == 1 ? " host, " : " hosts, ") << View.FilesRead
        << " files, " << Bytes(View.All.Bytes) << ", " << View.All.Lines << " lines";
    // Without any interval View.First and View.Last are still 0 and would be printed as a period,
    // so it is left out when nothing was counted.
    if (C.Requests() > 0 || C.Commands > 0)
        Out << ", " << FormatLocalTime(View.First, false) << " to " << FormatLocalTime(View.Last, false);
    Out << "\n";
    Out << "setup requests " << C.Requests() << ": answered " << C.Outcomes[0] << " (" << C.Rows << " rows), echoed "
        << C.Echoed() << Echoes(C) << "\n";
    Out << "database latency: p50 " << C.Latency.Percentile(50) << " ms, p90 " << C.Latency.Percentile(90)
        << " ms, p99 " << C.Latency.Percentile(99) << " ms, max " << C.Latency.Max() << " ms (" << C.Latency.Total()
        << " queries)\n";
    // Losses come from the timelines, added up over the hosts by MakeView, while the other
    // connection numbers here are counters kept with the intervals.
    const int64_t Losses = View.All.Timeline.LossCount;
    Out << "connections: " << C.Connects << " made, " << Losses << " lost, " << C.AttemptsFailed
        << " failed attempts, " << C.FailFastWindows << " fail-fast windows; ";
    Away(Out, View.All.Timeline);
    Out << "\n";
    Out << "module: " << C.Starts << " starts, " << C.Stops << " stops";
    if (C.LogServerLines > 0)
        Out << ", " << C.LogServerLines << " lines from the log server";
    Out << "\n";
    // With a single host these lines would only repeat the figures above.
    if (View.Hosts.size() > 1)
        for (const THostView &H : View.Hosts) {
            Out << "  " << H.Name << ": " << H.Totals.Requests() << " requests, " << H.Totals.Echoed() << " echoed, ";
            Away(Out, H.Timeline);
            Out << "\n";
        }
    const int64_t Problems = View.Problems.Total();
    if (Problems > 0) {
        Out << "not understood: " << Problems << " (";
        bool First = true;
        for (const auto &[Kind, P] : View.Problems.Kinds) {
            Out << (First ? "" : ", ") << Kind << " " << P.Count;
            First = false;
        }
        Out << ")\n";
    } else {
        Out << "not understood: nothing\n";
    }
}

} // namespace kelm::report
