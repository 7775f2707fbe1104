/*
 * Turns a finished TReportView into one HTML page that needs no script and no other file, since
 * the styles and the SVG charts are written inline. WriteHtml picks the bar interval and the time
 * axis once and hands the same TAxis to the three charts, so that a moment has the same x in each
 * of them. The tables follow, first the totals, then a section per host, then the lines that were
 * not understood. Everything here reads the view and writes forward to the stream; nothing is kept
 * between calls. A text that comes from the logs has to pass through Html before it reaches the
 * page.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "LogParser.h"
#include "ReportOutputs.h"

namespace kelm::report {

namespace {

// Rows a page table shows; the JSON has them all.
constexpr std::size_t MaxTableRows = 200;
// In viewBox units, which the page scales to its width. The plot area of the two interval charts
// is 1000 - 60 - 12 = 928 wide and 240 - 12 - 28 = 200 high; the margins hold the labels.
constexpr double ChartWidth = 1000, ChartHeight = 240, Left = 60, Right = 12, Top = 12, Bottom = 28;

// Indexed by TOutcome, by the bars and the legend alike, so the order must follow the enum. An
// outcome added without a colour still compiles and leaves a null pointer at the end.
const char *const OutcomeColours[OutcomeCount] = {"#2e7d32", "#9e9e9e", "#c62828", "#ef6c00", "#f9a825",
                                                  "#6a1b9a", "#1565c0", "#4e342e", "#00838f"};

std::string Html(std::string_view Text)
{
    std::string Out;
    Out.reserve(Text.size());
    for (const char C : Text) {
        switch (C) {
        case '&':
            Out += "&amp;";
            break;
        case '<':
            Out += "&lt;";
            break;
        case '>':
            Out += "&gt;";
            break;
        case '"':
            Out += "&quot;";
            break;
        default:
            // The texts come from the logs: no control characters and no
            // bytes that are not ASCII reach the page as they are.
            Out.push_back(C != '\n' && (static_cast<unsigned char>(C) < 32 || static_cast<unsigned char>(C) > 126) ? '?'
                                                                                                          : C);
        }
    }
    return Out;
}

// One decimal is fine enough for a drawing 1000 units wide and keeps the SVG short. The decimal
// sign follows the C locale, and SVG coordinates need a point.
std::string Num(double V)
{
    char Buffer[32];
    std::snprintf(Buffer, sizeof Buffer, "%.1f", V);
    return Buffer;
}

// A linear map from time to x: First lands on 60, Last on 988 and the middle on 524. Times outside
// the axis are not held back, so callers that may have such times clip them first.
struct TAxis {
    TLocalMs First, Last;
    double X(TLocalMs T) const
    {
        // At least 1, so that an axis of no length does not divide by zero.
        const double Span = static_cast<double>(std::max<TLocalMs>(Last - First, 1));
        return Left + (ChartWidth - Left - Right) * static_cast<double>(T - First) / Span;
    }
};

// Draws the vertical grid lines from Top down to Y and puts the labels 16 units below Y, inside
// the bottom margin.
void TimeTicks(std::ostream &Out, const TAxis &Axis, double Y)
{
    const TLocalMs Span = Axis.Last - Axis.First;
    static constexpr TLocalMs Steps[] = {5 * 60000, 15 * 60000, HourMs, 3 * HourMs, 6 * HourMs, 12 * HourMs, DayMs,
                                         7 * DayMs, 30 * DayMs};
    // The smallest step that fits at most eight whole times into the span wins: 24 hours hold 288,
    // 96, 24 and then 8 steps, so the ticks come every 3 hours. The list must stay ascending for
    // this. A span too long for every entry keeps the last one, 30 days, and then gets more ticks.
    TLocalMs Step = Steps[std::size(Steps) - 1];
    for (const TLocalMs S : Steps)
        if (Span / S <= 8) {
            Step = S;
            break;
        }
    // Rounds up to a multiple of Step, so that ticks fall on round times and not at odd offsets
    // from the start: with a step of 3 hours, a start at hour 5 gives (5 h + 3 h - 1 ms) / 3 h = 2
    // steps, hence hour 6.
    for (TLocalMs T = (Axis.First + Step - 1) / Step * Step; T <= Axis.Last; T += Step) {
        const double X = Axis.X(T);
        // Both cuts below count characters of this text: steps under a day drop the first five,
        // longer ones keep the first ten. A change to what FormatLocalTime returns must be
        // followed here.
        std::string Label = FormatLocalTime(T, false);
        if (Step < DayMs)
            Label = Label.substr(5);
        else
            Label = Label.substr(0, 10);
        Out << "<line x1=\"" << Num(X) << "\" y1=\"" << Top << "\" x2=\"" << Num(X) << "\" y2=\"" << Y
            << "\" class=\"grid\"/><text x=\"" << Num(X) << "\" y=\"" << Y + 16 << "\" class=\"tick\">" << Label
            << "</text>";
    }
}

// Requests per interval, stacked by outcome.
void RequestsChart(std::ostream &Out, const THostView &H, const TAxis &Axis, TLocalMs Step)
{
    // Step must be the one the axis was rounded to: IntervalMs selects the fine series, and any
    // other value the hourly one. The bar width is derived from it too.
    const std::vector<TSeriesPoint> &Series = Step == IntervalMs ? H.Series5m : H.Series1h;
    // Starts at 1 so that a period without requests still gives a finite scale.
    int64_t Max = 1;
    for (const TSeriesPoint &P : Series)
        Max = std::max(Max, P.Counts.Requests());
    const double Base = ChartHeight - Bottom;
    const double Scale = (Base - Top) / static_cast<double>(Max);
    Out << "<svg class=\"chart\" data-chart=\"requests\" viewBox=\"0 0 " << ChartWidth << ' ' << ChartHeight
        << "\" role=\"img\" aria-label=\"setup requests per interval by outcome\">";
    TimeTicks(Out, Axis, Base);
    // Five labels at the quarters of the height, rounded to whole requests. A small maximum
    // therefore repeats them: Max = 1 gives 0, 0, 1, 1, 1.
    for (int K = 0; K <= 4; ++K) {
        const double Y = Base - (Base - Top) * K / 4;
        Out << "<text x=\"" << Left - 6 << "\" y=\"" << Num(Y + 4) << "\" class=\"ylab\">"
            << static_cast<int64_t>(std::llround(static_cast<double>(Max) * K / 4)) << "</text>";
    }
    // One interval's width less a gap of half a unit. An axis of 24 hours in 5-minute steps has
    // 288 intervals of about 3.2 units, so bars of about 2.7; long hourly axes reach the lower
    // limit of 1.
    const double Width = std::max(1.0, Axis.X(Axis.First + Step) - Axis.X(Axis.First) - 0.5);
    for (const TSeriesPoint &P : Series) {
        double Y = Base;
        const double X = Axis.X(P.Time);
        std::string Tip = FormatLocalTime(P.Time, false) + ": " + std::to_string(P.Counts.Requests()) + " requests";
        // The tip names just the outcomes that occurred, to keep it readable.
        for (std::size_t I = 0; I < OutcomeCount; ++I)
            if (P.Counts.Outcomes[I] > 0)
                Tip += ", " + std::string(OutcomeLabel(static_cast<TOutcome>(I))) + " " +
                       std::to_string(P.Counts.Outcomes[I]);
        Out << "<g><title>" << Html(Tip) << "</title>";
        for (std::size_t I = 0; I < OutcomeCount; ++I) {
            // A count below zero is treated as none, as a rectangle cannot have a negative height.
            const int64_t N = std::max<int64_t>(P.Counts.Outcomes[I], 0);
            if (N == 0)
                continue;
            const double Hgt = static_cast<double>(N) * Scale;
            // Y moves up before drawing because an SVG rectangle is placed by its top edge; the
            // first outcome thus lies at the bottom of the stack. Y advances by the exact height,
            // while the drawn one is at least 0.5: with Max = 1000 a single request is 0.2 high
            // and stays visible without shifting the rest of the stack.
            Y -= Hgt;
            Out << "<rect x=\"" << Num(X) << "\" y=\"" << Num(Y) << "\" width=\"" << Num(Width) << "\" height=\""
                << Num(std::max(Hgt, 0.5)) << "\" fill=\"" << OutcomeColours[I] << "\"/>";
        }
        Out << "</g>";
    }
    Out << "<line x1=\"" << Left << "\" y1=\"" << Base << "\" x2=\"" << ChartWidth - Right << "\" y2=\"" << Base
        << "\" class=\"axis\"/></svg>\n<p class=\"legend\">";
    for (std::size_t I = 0; I < OutcomeCount; ++I)
        Out << "<span><i style=\"background:" << OutcomeColours[I] << "\"></i>"
            << OutcomeLabel(static_cast<TOutcome>(I)) << "</span>";
    Out << "</p>\n";
}

// The latency percentiles per interval, on a logarithmic scale.
void LatencyChart(std::ostream &Out, const THostView &H, const TAxis &Axis, TLocalMs Step)
{
    // The same choice as in RequestsChart, so both charts show the same intervals.
    const std::vector<TSeriesPoint> &Series = Step == IntervalMs ? H.Series5m : H.Series1h;
    uint32_t Max = 1;
    for (const TSeriesPoint &P : Series)
        Max = std::max(Max, P.Counts.Latency.Max());
    const double Base = ChartHeight - Bottom;
    // The number of powers of ten the scale spans, at least one. A maximum of 850 ms gives
    // log10(851) = 2.93, hence 3.
    const double Decades = std::max(1.0, std::ceil(std::log10(static_cast<double>(Max) + 1)));
    // Adding 1 before the logarithm gives 0 ms a place, exactly on the base line. With three
    // decades, 9 ms lies a third of the way up, at 212 - 200 / 3 = 145.3.
    const auto Y = [&](double Ms) { return Base - (Base - Top) * std::log10(Ms + 1.0) / Decades; };
    Out << "<svg class=\"chart\" data-chart=\"latency\" viewBox=\"0 0 " << ChartWidth << ' ' << ChartHeight
        << "\" role=\"img\" aria-label=\"database latency percentiles per interval\">";
    TimeTicks(Out, Axis, Base);
    // D = -1 stands for the line at 0 ms, which no power of ten gives; 1, 10, 100 and so on
    // follow.
    for (int D = -1; D <= static_cast<int>(Decades); ++D) {
        const double Ms = D < 0 ? 0.0 : std::pow(10.0, D);
        // The added 1 lifts the highest power just above the plot: with three decades 1000 ms
        // comes to 11.97, above Top = 12, so the last line drawn is 100 ms.
        if (Y(Ms) < Top)
            break;
        Out << "<line x1=\"" << Left << "\" y1=\"" << Num(Y(Ms)) << "\" x2=\"" << ChartWidth - Right << "\" y2=\""
            << Num(Y(Ms)) << "\" class=\"grid\"/><text x=\"" << Left - 6 << "\" y=\"" << Num(Y(Ms) + 4)
            << "\" class=\"ylab\">" << static_cast<long long>(Ms) << " ms</text>";
    }
    struct TLine {
        // The percentile; 100 selects the recorded maximum instead of a percentile lookup.
        double P;
        const char *Colour;
        const char *Name;
    };
    static constexpr TLine Lines[] = {{50, "#2e7d32", "p50"}, {90, "#1565c0", "p90"}, {99, "#ef6c00", "p99"},
                                      {100, "#c62828", "max"}};
    // Puts each point in the middle of its interval, above the centre of the matching bar's time
    // range.
    const double Half = (Axis.X(Axis.First + Step) - Axis.X(Axis.First)) / 2;
    for (const TLine &L : Lines) {
        Out << "<polyline fill=\"none\" stroke=\"" << L.Colour << "\" stroke-width=\"1.5\" points=\"";
        for (const TSeriesPoint &P : Series) {
            // An interval without queries has no latency to plot. It is left out rather than drawn
            // as 0, so the line runs straight from the neighbour before to the one after.
            if (P.Counts.Latency.Total() == 0)
                continue;
            const uint32_t V = L.P >= 100 ? P.Counts.Latency.Max() : P.Counts.Latency.Percentile(L.P);
            Out << Num(Axis.X(P.Time) + Half) << ',' << Num(Y(V)) << ' ';
        }
        Out << "\"/>";
    }
    // A polyline can carry only one tip for its whole length, so a dot on each interval's maximum
    // holds that interval's figures.
    for (const TSeriesPoint &P : Series) {
        const THistogram &Lat = P.Counts.Latency;
        if (Lat.Total() == 0)
            continue;
        Out << "<circle cx=\"" << Num(Axis.X(P.Time) + Half) << "\" cy=\"" << Num(Y(Lat.Max())) << "\" r=\"2\" fill=\"#c62828\"><title>"
            << FormatLocalTime(P.Time, false) << ": p50 " << Lat.Percentile(50) << " ms, p90 " << Lat.Percentile(90)
            << " ms, p99 " << Lat.Percentile(99) << " ms, max " << Lat.Max() << " ms (" << Lat.Total()
            << " queries)</title></circle>";
    }
    Out << "<line x1=\"" << Left << "\" y1=\"" << Base << "\" x2=\"" << ChartWidth - Right << "\" y2=\"" << Base
        << "\" class=\"axis\"/></svg>\n<p class=\"legend\">";
    for (const TLine &L : Lines)
        Out << "<span><i style=\"background:" << L.Colour << "\"></i>" << L.Name << "</span>";
    Out << "</p>\n";
}

// One band per host: connected, failing, stopped or unknown, with the
// fail-fast windows and the stalls over it.
void StateChart(std::ostream &Out, const TReportView &View, const TAxis &Axis)
{
    constexpr double Band = 26, Gap = 10;
    // The chart grows by 36 units a host: two hosts give 12 + 72 + 28 = 112. Without hosts, room
    // for one band remains, so that the axis still has a drawing.
    const double Height = Top + (Band + Gap) * static_cast<double>(std::max<std::size_t>(View.Hosts.size(), 1)) + Bottom;
    Out << "<svg class=\"chart\" data-chart=\"timeline\" viewBox=\"0 0 " << ChartWidth << ' ' << Num(Height)
        << "\" role=\"img\" aria-label=\"the database's state per host\">";
    TimeTicks(Out, Axis, Height - Bottom);
    // Keeps shapes inside the plot when a state or span reaches beyond the axis. The tips use the
    // unclipped times. std::clamp requires First <= Last, which WriteHtml's axis guarantees.
    const auto Clip = [&](TLocalMs T) { return std::clamp(T, Axis.First, Axis.Last); };
    double Y = Top;
    for (const THostView &H : View.Hosts) {
        const TTimeline &T = H.Timeline;
        // Twelve characters are what the left margin is given. The cut comes before the escaping;
        // the other way round it could split an entity such as &amp;.
        Out << "<text x=\"" << Left - 6 << "\" y=\"" << Num(Y + Band / 2 + 4) << "\" class=\"ylab\">"
            << Html(H.Name.substr(0, 12)) << "</text>";
        // The background shows through wherever no state is known, such as before the first entry.
        Out << "<rect x=\"" << Left << "\" y=\"" << Num(Y) << "\" width=\"" << ChartWidth - Left - Right
            << "\" height=\"" << Band << "\" fill=\"#eeeeee\"/>";
        // A state lasts until the next entry begins, so States must be in time order. The last one
        // ends at View.Last and not at the axis end, which may have been rounded up past the data.
        for (std::size_t I = 0; I < T.States.size(); ++I) {
            const TLocalMs B = Clip(T.States[I].Time);
            const TLocalMs E = Clip(I + 1 < T.States.size() ? T.States[I + 1].Time : View.Last);
            const char *Colour = T.States[I].State == TDbState::Connected ? "#66bb6a"
                                 : T.States[I].State == TDbState::Failing ? "#e53935"
                                 : T.States[I].State == TDbState::Stopped ? "#bdbdbd"
                                                                          : "#e0e0e0";
            Out << "<rect x=\"" << Num(Axis.X(B)) << "\" y=\"" << Num(Y) << "\" width=\""
                << Num(std::max(Axis.X(E) - Axis.X(B), 0.5)) << "\" height=\"" << Band << "\" fill=\"" << Colour
                << "\"><title>" << StateName(T.States[I].State) << " from " << FormatLocalTime(T.States[I].Time)
                << "</title></rect>";
        }
        // SVG paints later elements over earlier ones, so these must follow the states. Fail-fast
        // windows take the lower half of the band and stalls the upper half, so that both can be
        // seen when they overlap. Each is at least 1 unit wide, so that a short one does not
        // vanish.
        for (const TSpan &S : T.FailFast)
            Out << "<rect x=\"" << Num(Axis.X(Clip(S.Begin))) << "\" y=\"" << Num(Y + Band / 2) << "\" width=\""
                << Num(std::max(Axis.X(Clip(S.End)) - Axis.X(Clip(S.Begin)), 1.0)) << "\" height=\"" << Band / 2
                << "\" fill=\"#fb8c00\"><title>fail-fast from " << FormatLocalTime(S.Begin) << " for "
                << FormatDuration(S.End - S.Begin) << ": " << Html(S.Detail) << "</title></rect>";
        for (const TSpan &S : T.Stalls)
            Out << "<rect x=\"" << Num(Axis.X(Clip(S.Begin))) << "\" y=\"" << Num(Y) << "\" width=\""
                << Num(std::max(Axis.X(Clip(S.End)) - Axis.X(Clip(S.Begin)), 1.0)) << "\" height=\"" << Band / 2
                << "\" fill=\"#8e24aa\"><title>stalled (" << Html(S.Detail) << ") from " << FormatLocalTime(S.Begin)
                << " for " << FormatDuration(S.End - S.Begin) << "</title></rect>";
        Y += Band + Gap;
    }
    // These colours repeat the literals used above; a change there must be made here as well.
    Out << "</svg>\n<p class=\"legend\"><span><i style=\"background:#66bb6a\"></i>connected</span>"
           "<span><i style=\"background:#e53935\"></i>failing</span><span><i style=\"background:#fb8c00\"></i>"
           "fail-fast</span><span><i style=\"background:#8e24aa\"></i>stalled</span><span><i "
           "style=\"background:#bdbdbd\"></i>module stopped</span><span><i style=\"background:#e0e0e0\"></i>"
           "unknown</span></p>\n";
}

// The header and the row loop list the columns separately, so a new column has to go into both at
// the same position.
void TotalsTable(std::ostream &Out, const TReportView &View)
{
    Out << "<table><tr><th>host</th><th>requests</th>";
    for (std::size_t I = 0; I < OutcomeCount; ++I)
        Out << "<th>" << OutcomeLabel(static_cast<TOutcome>(I)) << "</th>";
    Out << "<th>rows</th><th>p50</th><th>p90</th><th>p99</th><th>max</th><th>connects</th><th>failed "
           "attempts</th><th>outages</th><th>starts</th><th>stops</th></tr>\n";
    // Pointers avoid copying whole host views. The combined view comes last and is recognised
    // below by its address, which is what sets its row in bold.
    std::vector<const THostView *> Rows;
    for (const THostView &H : View.Hosts)
        Rows.push_back(&H);
    Rows.push_back(&View.All);
    for (const THostView *H : Rows) {
        const TCounts &C = H->Totals;
        Out << "<tr" << (H == &View.All ? " class=\"all\"" : "") << "><td>" << Html(H->Name) << "</td><td>"
            << C.Requests() << "</td>";
        for (const int64_t N : C.Outcomes)
            Out << "<td>" << N << "</td>";
        Out << "<td>" << C.Rows << "</td><td>" << C.Latency.Percentile(50) << "</td><td>" << C.Latency.Percentile(90)
            << "</td><td>" << C.Latency.Percentile(99) << "</td><td>" << C.Latency.Max() << "</td><td>" << C.Connects
            << "</td><td>" << C.AttemptsFailed << "</td><td>" << H->Timeline.OutageCount << "</td><td>"
            << C.Starts << "</td><td>" << C.Stops << "</td></tr>\n";
    }
    Out << "</table>\n";
}

// Count is the length of the full list, not of the rows shown: 230 gives a note about 30 more.
void More(std::ostream &Out, std::size_t Count)
{
    if (Count > MaxTableRows)
        Out << "<p class=\"note\">" << Count - MaxTableRows << " more rows in the JSON output.</p>\n";
}

// Title and Column are written unescaped, so they must be fixed markup-free texts. An empty list
// leaves out the heading as well.
void GroupTable(std::ostream &Out, const char *Title, const char *Column, const std::vector<TReasonGroup> &Groups)
{
    if (Groups.empty())
        return;
    Out << "<h4>" << Title << "</h4><table><tr><th>" << Column
        << "</th><th>count</th><th>first</th><th>last</th></tr>\n";
    for (std::size_t I = 0; I < Groups.size() && I < MaxTableRows; ++I)
        Out << "<tr><td class=\"text\">" << Html(Groups[I].Example) << "</td><td>" << Groups[I].Count << "</td><td>"
            << FormatLocalTime(Groups[I].First) << "</td><td>" << FormatLocalTime(Groups[I].Last) << "</td></tr>\n";
    Out << "</table>\n";
    More(Out, Groups.size());
}

// Writes every row it is given, without the MaxTableRows limit, so the lists must already be
// short.
void NodeTable(std::ostream &Out, const char *Title, const std::vector<TNodeRow> &Rows)
{
    Out << "<div class=\"nodes\"><h4>" << Title
        << "</h4><table><tr><th>node</th><th>requests</th><th>echoed</th><th>rows</th><th>avg ms</th><th>max "
           "ms</th></tr>\n";
    // The average divides by the number of measured latencies, not by the requests: 450 ms over 4
    // measurements gives 112.5. A node with none shows 0.0.
    for (const TNodeRow &R : Rows)
        Out << "<tr><td>" << R.Node << "</td><td>" << R.Figures.Requests << "</td><td>" << R.Figures.Echoed
            << "</td><td>" << R.Figures.Rows << "</td><td>"
            << Num(R.Figures.LatencyCount > 0
                       ? static_cast<double>(R.Figures.LatencySum) / static_cast<double>(R.Figures.LatencyCount)
                       : 0.0)
            << "</td><td>" << R.Figures.LatencyMax << "</td></tr>\n";
    Out << "</table></div>\n";
}

void HostTables(std::ostream &Out, const THostView &H)
{
    const TTimeline &T = H.Timeline;
    Out << "<section class=\"host\"><h3>" << Html(H.Name) << "</h3>\n<p>Modules: ";
    for (const auto &[Module, Lines] : H.Modules)
        Out << Html(Module) << " (" << Lines << " lines) ";
    Out << "&middot; " << H.Files << " files, " << H.Lines << " lines</p>\n";
    GroupTable(Out, "Queries that failed (the failure's first line)", "failure", H.QueryFailures);
    if (!H.DeadlinePhases.empty()) {
        Out << "<h4>Calls past their deadline, by phase</h4><table><tr><th>phase</th><th>echoes</th></tr>";
        for (const auto &[Phase, N] : H.DeadlinePhases)
            Out << "<tr><td>" << Html(Phase) << "</td><td>" << N << "</td></tr>";
        Out << "</table>\n";
    }
    Out << "<h4>Database away</h4>";
    // The count, total and longest outage come from their own fields and not from the list,
    // because lists may stop at MaxListed while the counting goes on.
    if (T.OutageCount == 0) {
        Out << "<p>Never.</p>\n";
    } else {
        Out << "<p>" << T.OutageCount << (T.OutageCount == 1 ? " time, " : " times, ") << FormatDuration(T.OutageMs)
            << " in all; the longest " << FormatDuration(T.Longest.End - T.Longest.Begin) << " from "
            << FormatLocalTime(T.Longest.Begin) << ".</p>\n";
        Out << "<table><tr><th>from</th><th>to</th><th>length</th><th>ended by</th></tr>\n";
        for (std::size_t I = 0; I < T.Outages.size() && I < MaxTableRows; ++I)
            Out << "<tr><td>" << FormatLocalTime(T.Outages[I].Begin) << "</td><td>" << FormatLocalTime(T.Outages[I].End)
                << "</td><td>" << FormatDuration(T.Outages[I].End - T.Outages[I].Begin) << "</td><td>"
                << T.Outages[I].EndedBy << "</td></tr>\n";
        Out << "</table>\n";
        More(Out, T.Outages.size());
    }
    Out << "<h4>Connections</h4><table><tr><th>time</th><th>event</th><th>detail</th></tr>\n";
    // Seven separate lists of the timeline are brought to this common form, so that one table can
    // tell the host's history in order.
    struct TRow {
        TLocalMs Time;
        std::string Event, Detail;
    };
    std::vector<TRow> Rows;
    for (const TConnectRow &C : T.Connects)
        Rows.push_back({C.Time, "connected", "in " + std::to_string(C.Elapsed) + " ms"});
    for (const TLocalMs L : T.Losses)
        Rows.push_back({L, "connection lost", ""});
    // A run of failed attempts takes one row, placed at its first attempt; with more than one, the
    // detail also says when the run ended.
    for (const TAttemptRun &A : T.Attempts)
        Rows.push_back({A.First, A.Count > 1 ? std::to_string(A.Count) + " attempts failed" : "attempt failed",
                        (A.Count > 1 ? "until " + FormatLocalTime(A.Last) + ": " : std::string()) + A.Reason});
    for (const TSpan &S : T.FailFast)
        Rows.push_back({S.Begin, "fail-fast " + FormatDuration(S.End - S.Begin), S.Detail});
    for (const TLocalMs S : T.Starts)
        Rows.push_back({S, "module started", ""});
    for (const TLocalMs S : T.Stops)
        Rows.push_back({S, "module stopped", ""});
    for (const TSpan &S : T.StartFailures)
        Rows.push_back({S.Begin, "module not started", S.Detail});
    // Stable, so events with the same time keep the order in which they were added above, for
    // instance a connect before a loss. Sorting comes before the row limit, so the rows shown are
    // the earliest of all kinds together.
    std::stable_sort(Rows.begin(), Rows.end(), [](const TRow &A, const TRow &B) { return A.Time < B.Time; });
    for (std::size_t I = 0; I < Rows.size() && I < MaxTableRows; ++I)
        Out << "<tr><td>" << FormatLocalTime(Rows[I].Time) << "</td><td>" << Html(Rows[I].Event)
            << "</td><td class=\"text\">" << Html(Rows[I].Detail) << "</td></tr>\n";
    Out << "</table>\n";
    More(Out, Rows.size());
    if (T.NotListed > 0)
        Out << "<p class=\"note\">" << T.NotListed
            << " entries beyond the first " << MaxListed << " of a list are counted but not listed.</p>\n";
    GroupTable(Out, "Failed attempts by reason", "reason", H.AttemptFailures);
    Out << "<div class=\"row\">";
    NodeTable(Out, "Nodes asked most", H.NodesMost);
    NodeTable(Out, "Slowest nodes", H.NodesSlowest);
    NodeTable(Out, "Nodes with the most echoes", H.NodesEchoed);
    Out << "</div>\n</section>\n";
}

} // namespace

void WriteHtml(std::ostream &Out, const TReportView &View)
{
    // An empty or reversed period is widened to one hour, so that the axis always has a length.
    TLocalMs First = View.First, Last = View.Last;
    if (Last <= First)
        Last = First + HourMs;
    // Beyond 36 hours the bars cover an hour each. At exactly 36 hours there are still 432
    // five-minute intervals, a little over 2 units wide.
    const TLocalMs Step = Last - First > 36 * HourMs ? HourMs : IntervalMs;
    // Rounds outward to whole steps: with 5 minutes, 10:07 to 12:31 becomes 10:05 to 12:35. The
    // outer remainder leaves an end that is already on a step where it is.
    const TAxis Axis{First - First % Step, Last + (Step - Last % Step) % Step};
    const TCounts &C = View.All.Totals;
    Out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n<title>kelm-report "
        << FormatLocalTime(View.First, false) << " to " << FormatLocalTime(View.Last, false) << "</title>\n"
        << "<style>\nbody{font:14px/1.4 sans-serif;margin:16px 24px;color:#212121;max-width:1200px}"
           "h1{font-size:20px}h2{font-size:17px;margin-top:28px;border-bottom:1px solid #ccc}h3{font-size:15px}"
           "h4{font-size:14px;margin:14px 0 4px}table{border-collapse:collapse;margin:4px 0 8px}"
           "td,th{border:1px solid #ddd;padding:2px 6px;text-align:right;font-size:12px}th{background:#f5f5f5}"
           "td.text{text-align:left;max-width:640px;word-break:break-word}tr.all td{font-weight:bold}"
           "svg.chart{width:100%;height:auto;display:block;background:#fff;border:1px solid #e0e0e0}"
           ".grid{stroke:#eee}.axis{stroke:#999}.tick{font-size:11px;text-anchor:middle;fill:#555}"
           ".ylab{font-size:11px;text-anchor:end;fill:#555}.legend span{margin-right:14px;font-size:12px}"
           ".legend i{display:inline-block;width:10px;height:10px;margin-right:4px}.note{color:#666;font-size:12px}"
           ".row{display:flex;gap:16px;flex-wrap:wrap}.summary{background:#fafafa;border:1px solid #e0e0e0;"
           "padding:8px 12px;white-space:pre-wrap;font:12px monospace}\n</style></head><body>\n";
    Out << "<h1>KELMSetup: setup requests and the database, " << FormatLocalTime(View.First, false) << " to "
        << FormatLocalTime(View.Last, false) << "</h1>\n";
    Out << "<div class=\"summary\">";
    std::string Summary;
    {
        // WriteSummary produces plain text, so it is collected in a string first and escaped as a
        // whole. The box's pre-wrap style keeps its line breaks.
        std::ostringstream Text;
        WriteSummary(Text, View);
        Summary = Text.str();
    }
    Out << Html(Summary) << "</div>\n";
    // The unit in the heading comes from the same Step as the bars, and must name the series the
    // charts choose.
    Out << "<h2>Setup requests per " << (Step == IntervalMs ? "5 minutes" : "hour") << ", by outcome</h2>\n";
    RequestsChart(Out, View.All, Axis, Step);
    Out << "<h2>Database latency per " << (Step == IntervalMs ? "5 minutes" : "hour")
        << " (task-list queries, ms, logarithmic)</h2>\n";
    LatencyChart(Out, View.All, Axis, Step);
    Out << "<h2>The database's state</h2>\n";
    StateChart(Out, View, Axis);
    Out << "<h2>Totals</h2>\n";
    TotalsTable(Out, View);
    Out << "<p class=\"note\">" << C.Commands << " commands taken, " << C.LogServerLines
        << " lines read from the log server's store.</p>\n";
    Out << "<h2>Hosts</h2>\n";
    for (const THostView &H : View.Hosts)
        HostTables(Out, H);
    Out << "<h2>Not understood</h2>\n";
    if (View.Problems.Kinds.empty()) {
        Out << "<p>Every line of every file was read.</p>\n";
    } else {
        Out << "<table><tr><th>what</th><th>count</th><th>first examples</th></tr>\n";
        for (const auto &[Kind, P] : View.Problems.Kinds) {
            Out << "<tr><td class=\"text\">" << Html(Kind) << "</td><td>" << P.Count << "</td><td class=\"text\">";
            // The examples are pieces of input, so each is escaped by itself and the line break is
            // added after it.
            for (const std::string &E : P.Examples)
                Out << Html(E) << "<br>";
            Out << "</td></tr>\n";
        }
        Out << "</table>\n";
    }
    Out << "</body></html>\n";
}

} // namespace kelm::report
