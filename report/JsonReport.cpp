/*
 * Writes a finished report view to a stream as one JSON object, in a single pass and without
 * building the text in memory first. WriteJson emits the period and input figures, then the total
 * and one entry per host, then the kinds of lines that were not understood. The total and the
 * hosts both go through Host, which hands repeated shapes to the small helpers. They all share one
 * TJsonWriter, so a helper must close whatever it opens, and its caller must already have an
 * object open for the members it adds.
 */
#include "JsonWriter.h"
#include "LogParser.h"
#include "ReportOutputs.h"

namespace kelm::report {

namespace {

// TLocalMs is a plain int64_t, so passing one straight to Member would compile and write raw
// milliseconds. Going through here keeps points in time as text.
void Time(TJsonWriter &J, std::string_view Name, TLocalMs T)
{
    J.Member(Name, FormatLocalTime(T));
}

// Adds members to the object the caller has open: Host wraps them in "totals", Series puts them
// beside "time". Outcome names become keys in that same object, so a new one must not equal a
// fixed key such as "rows".
void Counts(TJsonWriter &J, const TCounts &C)
{
    J.Member("requests", C.Requests());
    for (std::size_t I = 0; I < OutcomeCount; ++I)
        J.Member(OutcomeName(static_cast<TOutcome>(I)), C.Outcomes[I]);
    J.Member("echoed", C.Echoed());
    J.Member("rows", C.Rows);
    J.Member("commands", C.Commands);
    J.Member("connects", C.Connects);
    J.Member("failed_attempts", C.AttemptsFailed);
    J.Member("fail_fast_windows", C.FailFastWindows);
    J.Member("starts", C.Starts);
    J.Member("stops", C.Stops);
    J.Member("log_server_lines", C.LogServerLines);
    J.Key("latency_ms");
    J.BeginObject();
    // Among integers, Put takes int64_t, int and uint32_t; a 64-bit unsigned count would be
    // ambiguous between them, hence the conversion.
    J.Member("count", static_cast<int64_t>(C.Latency.Total()));
    J.Member("p50", C.Latency.Percentile(50));
    J.Member("p90", C.Latency.Percentile(90));
    J.Member("p99", C.Latency.Percentile(99));
    J.Member("max", C.Latency.Max());
    J.EndObject();
}

void Series(TJsonWriter &J, std::string_view Name, const std::vector<TSeriesPoint> &Points)
{
    J.Key(Name);
    J.BeginArray();
    for (const TSeriesPoint &P : Points) {
        J.BeginObject();
        Time(J, "time", P.Time);
        Counts(J, P.Counts);
        J.EndObject();
    }
    J.EndArray();
}

// TextName is the key for the example text, "first_line" for query failures and "reason" for
// connection attempts. An empty list still gives an empty array, not a missing key.
void Groups(TJsonWriter &J, std::string_view Name, std::string_view TextName, const std::vector<TReasonGroup> &Groups)
{
    J.Key(Name);
    J.BeginArray();
    for (const TReasonGroup &G : Groups) {
        J.BeginObject();
        J.Member(TextName, G.Example);
        J.Member("count", G.Count);
        Time(J, "first", G.First);
        Time(J, "last", G.Last);
        J.EndObject();
    }
    J.EndArray();
}

void Nodes(TJsonWriter &J, std::string_view Name, const std::vector<TNodeRow> &Rows)
{
    J.Key(Name);
    J.BeginArray();
    for (const TNodeRow &R : Rows) {
        J.BeginObject();
        J.Member("node", int64_t{R.Node});
        J.Member("requests", R.Figures.Requests);
        J.Member("echoed", R.Figures.Echoed);
        J.Member("rows", R.Figures.Rows);
        // Dividing as double makes a sum of 7 over a count of 2 come out as 3.5, not 3. With a
        // count of zero, 0/0 would be NaN, which the writer turns into null; the guard keeps the
        // member a number.
        J.Member("latency_avg_ms", R.Figures.LatencyCount > 0 ? static_cast<double>(R.Figures.LatencySum) /
                                                                  static_cast<double>(R.Figures.LatencyCount)
                                                            : 0.0);
        J.Member("latency_max_ms", R.Figures.LatencyMax);
        J.EndObject();
    }
    J.EndArray();
}

void Spans(TJsonWriter &J, std::string_view Name, std::string_view DetailName, const std::vector<TSpan> &Spans)
{
    J.Key(Name);
    J.BeginArray();
    for (const TSpan &S : Spans) {
        J.BeginObject();
        Time(J, "begin", S.Begin);
        Time(J, "end", S.End);
        J.Member(DetailName, S.Detail);
        J.EndObject();
    }
    J.EndArray();
}

// Array elements have no key, so the text goes through String directly; Time would put a member
// name inside the array.
void Times(TJsonWriter &J, std::string_view Name, const std::vector<TLocalMs> &List)
{
    J.Key(Name);
    J.BeginArray();
    for (const TLocalMs T : List)
        J.String(FormatLocalTime(T));
    J.EndArray();
}

// The outage, loss and reconnect figures and the outage list stand outside WithTimeline, so the
// total carries them too. Passing false leaves out only the connections, states, starts, stops,
// start failures and events_not_kept.
void Host(TJsonWriter &J, const THostView &H, bool WithTimeline)
{
    J.BeginObject();
    J.Member("name", H.Name);
    J.Key("modules");
    J.BeginArray();
    for (const auto &[Module, Lines] : H.Modules) {
        J.BeginObject();
        J.Member("name", Module);
        J.Member("lines", Lines);
        J.EndObject();
    }
    J.EndArray();
    J.Member("files", H.Files);
    J.Member("lines", H.Lines);
    J.Member("bytes", H.Bytes);
    J.Key("totals");
    J.BeginObject();
    Counts(J, H.Totals);
    J.EndObject();
    Groups(J, "query_failures", "first_line", H.QueryFailures);
    J.Key("deadline_phases");
    J.BeginObject();
    // Phases serve as keys here, unlike the modules above, which are objects in an array, so each
    // phase may occur only once.
    for (const auto &[Phase, N] : H.DeadlinePhases)
        J.Member(Phase, N);
    J.EndObject();
    Series(J, "series_5m", H.Series5m);
    Series(J, "series_1h", H.Series1h);

    const TTimeline &T = H.Timeline;
    J.Member("outage_count", T.OutageCount);
    J.Member("outage_ms", T.OutageMs);
    // With no outage there is nothing for Longest to describe, so the key is left out and a reader
    // must allow for its absence.
    if (T.OutageCount > 0) {
        J.Key("longest_outage");
        J.BeginObject();
        Time(J, "begin", T.Longest.Begin);
        Time(J, "end", T.Longest.End);
        J.Member("length_ms", T.Longest.End - T.Longest.Begin);
        J.EndObject();
    }
    J.Member("losses", T.LossCount);
    J.Member("reconnects", T.Reconnects);
    J.Member("entries_not_listed", T.NotListed);
    J.Key("outages");
    J.BeginArray();
    for (const TOutage &O : T.Outages) {
        J.BeginObject();
        Time(J, "begin", O.Begin);
        Time(J, "end", O.End);
        J.Member("length_ms", O.End - O.Begin);
        J.Member("ended_by", O.EndedBy);
        J.EndObject();
    }
    J.EndArray();
    if (WithTimeline) {
        J.Key("connections");
        J.BeginObject();
        J.Key("connects");
        J.BeginArray();
        for (const TConnectRow &C : T.Connects) {
            J.BeginObject();
            Time(J, "time", C.Time);
            J.Member("elapsed_ms", C.Elapsed);
            J.EndObject();
        }
        J.EndArray();
        Times(J, "losses", T.Losses);
        J.Key("failed_attempts");
        J.BeginArray();
        for (const TAttemptRun &A : T.Attempts) {
            J.BeginObject();
            Time(J, "first", A.First);
            Time(J, "last", A.Last);
            J.Member("count", A.Count);
            J.Member("reason", A.Reason);
            J.EndObject();
        }
        J.EndArray();
        Groups(J, "attempt_reasons", "reason", H.AttemptFailures);
        Spans(J, "fail_fast_windows", "reason", T.FailFast);
        Spans(J, "stalls", "phase", T.Stalls);
        J.EndObject();
        J.Key("states");
        J.BeginArray();
        for (const TStatePoint &P : T.States) {
            J.BeginObject();
            Time(J, "time", P.Time);
            J.Member("state", StateName(P.State));
            J.EndObject();
        }
        J.EndArray();
        Times(J, "starts", T.Starts);
        Times(J, "stops", T.Stops);
        Spans(J, "start_failures", "reason", T.StartFailures);
        J.Member("events_not_kept", H.EventsDropped);
    }
    J.Key("nodes");
    J.BeginObject();
    J.Member("distinct", H.NodesDistinct);
    J.Member("requests_not_kept", H.NodesDropped);
    Nodes(J, "most_asked", H.NodesMost);
    Nodes(J, "slowest", H.NodesSlowest);
    Nodes(J, "most_echoed", H.NodesEchoed);
    J.EndObject();
    J.EndObject();
}

} // namespace

void WriteJson(std::ostream &Out, const TReportView &View)
{
    TJsonWriter J(Out);
    J.BeginObject();
    J.Member("schema", "kelm-report/1");
    J.Key("period");
    J.BeginObject();
    // INT64_MIN and INT64_MAX stand for an open end of the period, shown by omitting the key
    // instead of formatting an extreme time.
    if (View.Since != INT64_MIN)
        Time(J, "since", View.Since);
    if (View.Until != INT64_MAX)
        Time(J, "until", View.Until);
    Time(J, "first", View.First);
    Time(J, "last", View.Last);
    J.EndObject();
    J.Key("input");
    J.BeginObject();
    J.Member("files_read", View.FilesRead);
    J.Member("files_failed", View.FilesFailed);
    J.Member("lines", View.All.Lines);
    J.Member("bytes", View.All.Bytes);
    J.EndObject();
    J.Key("total");
    Host(J, View.All, false);
    J.Key("hosts");
    J.BeginArray();
    for (const THostView &H : View.Hosts)
        Host(J, H, true);
    J.EndArray();
    J.Key("not_understood");
    J.BeginObject();
    J.Member("total", View.Problems.Total());
    J.Key("kinds");
    J.BeginArray();
    for (const auto &[Kind, Problem] : View.Problems.Kinds) {
        J.BeginObject();
        J.Member("kind", Kind);
        J.Member("count", Problem.Count);
        J.Key("examples");
        J.BeginArray();
        for (const std::string &E : Problem.Examples)
            J.String(E);
        J.EndArray();
        J.EndObject();
    }
    J.EndArray();
    J.EndObject();
    J.EndObject();
    Out << '\n';
}

} // namespace kelm::report
