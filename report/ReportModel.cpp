/*
 * Adds single findings to the report's figures and merges figures gathered separately into one
 * set. A merge runs downwards: the report merges host by host, and each host merges its intervals,
 * reason groups and nodes, with the latencies inside the intervals. Events take another path:
 * AddEvent gathers them per file, with reasons stored as indexes into that host's tables, and the
 * host merge turns the indexes back into text while feeding the timeline. Since the timeline is
 * fed in call order, hosts have to be merged in the order of their files.
 */
#include "ReportModel.h"

#include <algorithm>
#include <cmath>

namespace kelm::report {

const char *OutcomeName(TOutcome Outcome)
{
    // Indexed by the enumerator's value, so the entries must stay in the order of TOutcome; Count_
    // itself is past the end.
    static constexpr const char *Names[OutcomeCount] = {"answered",  "empty",    "query_failed",
                                                        "no_connection", "fail_fast", "deadline",
                                                        "cancelled", "no_memory", "no_node"};
    return Names[static_cast<std::size_t>(Outcome)];
}

const char *OutcomeLabel(TOutcome Outcome)
{
    // Same order rule as in OutcomeName: a new outcome needs its entry at the same place in both
    // tables.
    static constexpr const char *Labels[OutcomeCount] = {
        "answered",          "empty (no entries)",     "query failed",
        "no connection",     "not tried (fail-fast)", "past its deadline",
        "cancelled",         "out of memory",          "no node in the request"};
    return Labels[static_cast<std::size_t>(Outcome)];
}

void THistogram::Add(uint32_t Value, uint64_t Count)
{
    // Finds the first value not below Value, which is either its own entry or the place where
    // inserting keeps the values ascending, as Percentile and Max need.
    const auto At = std::lower_bound(FValues.begin(), FValues.end(), Value,
                                     [](const std::pair<uint32_t, uint64_t> &E, uint32_t V) { return E.first < V; });
    if (At != FValues.end() && At->first == Value)
        At->second += Count;
    else
        FValues.insert(At, {Value, Count});
    FTotal += Count;
}

void THistogram::Merge(const THistogram &Other)
{
    if (Other.FValues.empty())
        return;
    if (FValues.empty()) {
        *this = Other;
        return;
    }
    // Both lists are ascending, so one pass over the two builds the sorted result; equal values
    // become one entry with their counts added.
    std::vector<std::pair<uint32_t, uint64_t>> Merged;
    Merged.reserve(FValues.size() + Other.FValues.size());
    auto A = FValues.begin();
    auto B = Other.FValues.begin();
    while (A != FValues.end() || B != Other.FValues.end()) {
        if (B == Other.FValues.end() || (A != FValues.end() && A->first < B->first)) {
            Merged.push_back(*A++);
        } else if (A == FValues.end() || B->first < A->first) {
            Merged.push_back(*B++);
        } else {
            Merged.emplace_back(A->first, A->second + B->second);
            ++A;
            ++B;
        }
    }
    FValues = std::move(Merged);
    FTotal += Other.FTotal;
}

uint32_t THistogram::Percentile(double P) const
{
    if (FTotal == 0)
        return 0;
    // Nearest rank: the smallest value with at least P% of the values at or below it.
    auto Rank = static_cast<uint64_t>(std::ceil(P / 100.0 * static_cast<double>(FTotal)));
    // P = 0 gives rank 0, which is raised to 1, the smallest value. Example: 10 ms counted three
    // times and 20 ms once make FTotal 4; P = 50 gives rank 2 and returns 10, P = 95 gives 3.8,
    // rounded up to 4, and returns 20.
    Rank = std::clamp<uint64_t>(Rank, 1, FTotal);
    uint64_t Seen = 0;
    for (const auto &[Value, Count] : FValues) {
        Seen += Count;
        if (Seen >= Rank)
            return Value;
    }
    return FValues.back().first;
}

int64_t TCounts::Requests() const
{
    int64_t Sum = 0;
    // A single outcome may be negative in an interval, so the sum is signed too.
    for (const int64_t N : Outcomes)
        Sum += N;
    return Sum;
}

void TCounts::Merge(const TCounts &Other)
{
    for (std::size_t I = 0; I < OutcomeCount; ++I)
        Outcomes[I] += Other.Outcomes[I];
    Rows += Other.Rows;
    Commands += Other.Commands;
    Connects += Other.Connects;
    AttemptsFailed += Other.AttemptsFailed;
    FailFastWindows += Other.FailFastWindows;
    Starts += Other.Starts;
    Stops += Other.Stops;
    LogServerLines += Other.LogServerLines;
    Latency.Merge(Other.Latency);
}

void TNodeFigures::Merge(const TNodeFigures &Other)
{
    Requests += Other.Requests;
    Echoed += Other.Echoed;
    Rows += Other.Rows;
    LatencySum += Other.LatencySum;
    LatencyCount += Other.LatencyCount;
    LatencyMax = std::max(LatencyMax, Other.LatencyMax);
}

void TProblems::Add(const std::string &Kind, const std::string &Example)
{
    TProblem &Problem = Kinds[Kind];
    ++Problem.Count;
    // The count goes on rising when the examples are full.
    if (Problem.Examples.size() < MaxExamples)
        Problem.Examples.push_back(Example);
}

void TProblems::Merge(const TProblems &Other)
{
    for (const auto &[Kind, Problem] : Other.Kinds) {
        TProblem &Mine = Kinds[Kind];
        Mine.Count += Problem.Count;
        // Examples already held come first; Other's only fill the places left.
        for (const std::string &Example : Problem.Examples)
            if (Mine.Examples.size() < MaxExamples)
                Mine.Examples.push_back(Example);
    }
}

int64_t TProblems::Total() const
{
    int64_t Sum = 0;
    for (const auto &Entry : Kinds)
        Sum += Entry.second.Count;
    return Sum;
}

uint32_t THostData::ReasonId(const std::string &Key, std::string_view Text)
{
    // Id 0 stands for no reason.
    if (Key.empty())
        return 0;
    if (const auto Found = ReasonIndex.find(Key); Found != ReasonIndex.end())
        return Found->second;
    // Entry 0 takes up a place, so the test lets exactly MaxReasonsKept real reasons in; later new
    // ones get id 0, while known keys are still found above.
    if (ReasonKeys.size() > MaxReasonsKept)
        return 0;
    const auto Id = static_cast<uint32_t>(ReasonKeys.size());
    // Key and text are pushed together so that one id serves both tables.
    ReasonKeys.push_back(Key);
    ReasonTexts.emplace_back(Text.substr(0, MaxKeyBytes));
    ReasonIndex.emplace(Key, Id);
    return Id;
}

void THostData::AddEvent(const TEvent &Event)
{
    // A run of one kind in a row (the failed attempts of an outage, the
    // answered queries of a busy hour) is kept as one entry.
    if (!Events.empty()) {
        TEvent &Last = Events.back();
        const bool Runs = Event.Kind == TEventKind::Worked || Event.Kind == TEventKind::QueryFailed ||
                          Event.Kind == TEventKind::AttemptFailed;
        // Reasons are compared by id, so texts that differ only in their numbers can share a run.
        // Only End and Count change; the entry otherwise stays that of the run's first event.
        if (Runs && Last.Kind == Event.Kind && Last.Reason == Event.Reason) {
            Last.End = Event.End;
            Last.Count += Event.Count;
            return;
        }
    }
    // Checked after the run test, so a full list can still extend its last entry.
    if (Events.size() >= MaxEventsKept) {
        ++EventsDropped;
        return;
    }
    Events.push_back(Event);
}

namespace {

void MergeGroups(std::map<std::string, TReasonGroup> &Into, const std::map<std::string, TReasonGroup> &From)
{
    for (const auto &[Key, Group] : From) {
        // A key not yet held takes the whole group as it is; adding the count again below would
        // double it.
        auto [At, Added] = Into.try_emplace(Key, Group);
        if (Added)
            continue;
        TReasonGroup &Mine = At->second;
        // The example follows the earliest time, whichever side is merged first; on equal times
        // the one already held stays.
        if (Group.First < Mine.First) {
            Mine.First = Group.First;
            Mine.Example = Group.Example;
        }
        Mine.Last = std::max(Mine.Last, Group.Last);
        Mine.Count += Group.Count;
    }
}

} // namespace

void THostData::Merge(const THostData &Other, bool WithTimeline)
{
    for (const auto &[Key, Counts] : Other.Intervals)
        Intervals[Key].Merge(Counts);
    // Event.Reason is an index into Other's tables and means nothing in this host's, so the key
    // and text are looked up there. Other's own Timeline and Events are not taken over.
    if (WithTimeline)
        for (const TEvent &Event : Other.Events)
            Feed(Timeline, Event, Other.ReasonKeys[Event.Reason], Other.ReasonTexts[Event.Reason]);
    EventsDropped += Other.EventsDropped;
    MergeGroups(QueryFailures, Other.QueryFailures);
    MergeGroups(AttemptFailures, Other.AttemptFailures);
    for (const auto &[Phase, N] : Other.DeadlinePhases)
        DeadlinePhases[Phase] += N;
    for (const auto &[Module, N] : Other.Modules)
        Modules[Module] += N;
    for (const auto &[Node, Figures] : Other.Nodes) {
        // Once MaxNodesKept nodes are held, known nodes still grow, but a new one adds only its
        // requests to NodesDropped.
        const auto Found = Nodes.find(Node);
        if (Found != Nodes.end())
            Found->second.Merge(Figures);
        else if (Nodes.size() < MaxNodesKept)
            Nodes.emplace(Node, Figures);
        else
            NodesDropped += Figures.Requests;
    }
    NodesDropped += Other.NodesDropped;
    Lines += Other.Lines;
    Bytes += Other.Bytes;
    Files += Other.Files;
}

void TReportData::Merge(TReportData &&Other)
{
    for (auto &[Name, Host] : Other.Hosts) {
        // Through Merge also for a new host: its events go into its timeline.
        Hosts[Name].Merge(Host);
    }
    Problems.Merge(Other.Problems);
    FilesRead += Other.FilesRead;
    FilesFailed += Other.FilesFailed;
}

std::string ReasonKey(std::string_view Text)
{
    std::string Key;
    Key.reserve(std::min(Text.size(), MaxKeyBytes));
    bool InDigits = false;
    for (const char C : Text) {
        // The limit applies to the key, not the text: a long run of digits costs one byte.
        if (Key.size() >= MaxKeyBytes)
            break;
        if (C >= '0' && C <= '9') {
            // Only the first digit of a run writes "#", so "port 5432, 30 ms" and "port 80, 1200
            // ms" both become "port #, # ms".
            if (!InDigits)
                Key.push_back('#');
            InDigits = true;
            continue;
        }
        InDigits = false;
        Key.push_back(C);
    }
    return Key;
}

} // namespace kelm::report
