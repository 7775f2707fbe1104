#include "ReportView.h"

#include <algorithm>
#include <optional>

namespace kelm::report {

const char *StateName(TDbState State)
{
    switch (State) {
    case TDbState::Connected:
        return "connected";
    case TDbState::Failing:
        return "failing";
    case TDbState::Stopped:
        return "stopped";
    case TDbState::Unknown:
        break;
    }
    return "unknown";
}

namespace {

// The database's state through a host's events, taken in the order of the
// lines: away from the first failure (a failed query since the last answer,
// or else the failed attempt) to the next connection made.
TTimeline MakeTimeline(THostData &Host)
{
    TTimeline T;
    std::stable_sort(Host.Events.begin(), Host.Events.end(),
                     [](const TEvent &A, const TEvent &B) { return A.Order < B.Order; });
    // Runs of one kind that files (or runs of the program) split are one run.
    std::vector<TEvent> Events;
    Events.reserve(Host.Events.size());
    for (const TEvent &E : Host.Events) {
        const bool Runs = E.Kind == TEventKind::Worked || E.Kind == TEventKind::QueryFailed ||
                          E.Kind == TEventKind::AttemptFailed;
        if (Runs && !Events.empty() && Events.back().Kind == E.Kind && Events.back().Reason == E.Reason) {
            Events.back().End = std::max(Events.back().End, E.End);
            Events.back().Count += E.Count;
            continue;
        }
        Events.push_back(E);
    }
    TDbState State = TDbState::Unknown;
    std::optional<TLocalMs> Trouble;  // the first failed query since the last answer
    std::optional<TLocalMs> AwaySince; // the open outage's start
    bool WasConnected = false;         // connected before the attempt under way
    TLocalMs LastTime = INT64_MIN;
    const auto SetState = [&](TLocalMs Time, TDbState New) {
        if (!T.States.empty() && T.States.back().State == New)
            return;
        T.States.push_back({std::max(Time, T.States.empty() ? Time : T.States.back().Time), New});
        State = New;
    };
    // An event's reason as the log wrote it first (its key has no numbers).
    const auto Reason = [&](const TEvent &E) -> std::string {
        const std::string &Key = E.Reason < Host.ReasonKeys.size() ? Host.ReasonKeys[E.Reason] : std::string();
        for (const auto *Groups : {&Host.AttemptFailures, &Host.QueryFailures})
            if (const auto Found = Groups->find(Key); Found != Groups->end())
                return Found->second.Example;
        return Key;
    };
    const auto BeginAway = [&](TLocalMs Time) {
        if (AwaySince)
            return;
        const TLocalMs Begin = Trouble ? std::min(*Trouble, Time) : Time;
        if (WasConnected || State == TDbState::Connected)
            T.Losses.push_back(Begin);
        AwaySince = Begin;
        SetState(Begin, TDbState::Failing);
    };
    const auto EndAway = [&](TLocalMs Time, const char *By) {
        if (AwaySince) {
            T.Outages.push_back({*AwaySince, std::max(Time, *AwaySince), By});
            AwaySince.reset();
        }
    };
    for (const TEvent &E : Events) {
        LastTime = std::max(LastTime, E.End);
        switch (E.Kind) {
        case TEventKind::Start:
            T.Starts.push_back(E.Time);
            Trouble.reset();
            WasConnected = false;
            SetState(E.Time, TDbState::Unknown);
            break;
        case TEventKind::StartFailed:
            T.StartFailures.push_back({E.Time, E.Time, Reason(E)});
            break;
        case TEventKind::Stop:
            T.Stops.push_back(E.Time);
            EndAway(E.Time, "stop");
            Trouble.reset();
            WasConnected = false;
            SetState(E.Time, TDbState::Stopped);
            break;
        case TEventKind::Connecting:
            WasConnected = State == TDbState::Connected;
            break;
        case TEventKind::Connected:
            T.Connects.push_back({E.Time, E.Value});
            if (AwaySince)
                EndAway(E.Time, "connect");
            else if (WasConnected)
                ++T.Reconnects;
            Trouble.reset();
            WasConnected = false;
            SetState(E.Time, TDbState::Connected);
            break;
        case TEventKind::Disconnected:
            WasConnected = false;
            SetState(E.Time, TDbState::Unknown);
            break;
        case TEventKind::AttemptFailed:
            T.Attempts.push_back({E.Time, E.End, E.Count, Reason(E)});
            BeginAway(E.Time);
            WasConnected = false;
            break;
        case TEventKind::FailFast:
            T.FailFast.push_back({E.Time, E.End, Reason(E)});
            BeginAway(E.Time);
            WasConnected = false;
            break;
        case TEventKind::Stalled:
            T.Stalls.push_back({E.Time, E.End, Reason(E)});
            break;
        case TEventKind::QueryFailed:
            if (!Trouble)
                Trouble = E.Time;
            break;
        case TEventKind::Worked:
            if (AwaySince)
                EndAway(E.Time, "connect");
            Trouble.reset();
            if (State != TDbState::Connected)
                SetState(E.Time, TDbState::Connected);
            break;
        }
    }
    if (AwaySince)
        EndAway(LastTime, "end of log");
    return T;
}

std::vector<TReasonGroup> Sorted(const std::map<std::string, TReasonGroup> &Groups)
{
    std::vector<TReasonGroup> Out;
    for (const auto &Entry : Groups)
        Out.push_back(Entry.second);
    std::stable_sort(Out.begin(), Out.end(), [](const TReasonGroup &A, const TReasonGroup &B) { return A.Count > B.Count; });
    return Out;
}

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
    std::partial_sort(Rows.begin(), Rows.begin() + static_cast<std::ptrdiff_t>(N), Rows.end(), Order);
    Rows.resize(N);
    return Rows;
}

void Fill(THostView &View, THostData &Host)
{
    std::optional<TSeriesPoint> Hour;
    for (const auto &[Interval, Counts] : Host.Intervals) {
        const TLocalMs Time = Interval * IntervalMs;
        View.Totals.Merge(Counts);
        View.Series5m.push_back({Time, Counts});
        const TLocalMs HourStart = Time - ((Time % HourMs) + HourMs) % HourMs;
        if (Hour && Hour->Time != HourStart) {
            View.Series1h.push_back(std::move(*Hour));
            Hour.reset();
        }
        if (!Hour)
            Hour = TSeriesPoint{HourStart, {}};
        Hour->Counts.Merge(Counts);
    }
    if (Hour)
        View.Series1h.push_back(std::move(*Hour));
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
        H.Timeline = MakeTimeline(Host);
        if (!Host.Intervals.empty()) {
            const TLocalMs First = Host.Intervals.begin()->first * IntervalMs;
            const TLocalMs Last = Host.Intervals.rbegin()->first * IntervalMs + IntervalMs;
            View.First = Any ? std::min(View.First, First) : First;
            View.Last = Any ? std::max(View.Last, Last) : Last;
            Any = true;
        }
        // The events stay with their host: every host's database is its own.
        std::vector<TEvent> Events = std::move(Host.Events);
        Host.Events.clear();
        All.Merge(Host);
        Host.Events = std::move(Events);
        View.Hosts.push_back(std::move(H));
    }
    View.All.Name = "all hosts";
    Fill(View.All, All);
    for (const THostView &H : View.Hosts) {
        for (const TOutage &O : H.Timeline.Outages)
            View.All.Timeline.Outages.push_back(O);
        View.All.Timeline.Reconnects += H.Timeline.Reconnects;
    }
    return View;
}

} // namespace kelm::report
