/*
 * Follows the state of the database through the events of a log. Feed takes the events one by one,
 * in order of time; BeginAway opens an outage and EndAway closes and counts it, linked by
 * AwaySince, which is NoTime while none is open. Finished closes an open outage in a copy, so that
 * the original can be fed further.
 */
#include "Timeline.h"

#include <algorithm>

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

// A full list stays as it is and only NotListed grows, one number for all the lists. Totals such
// as OutageCount are kept apart and go on counting.
template <class T> void Listed(TTimeline &Line, std::vector<T> &List, T Entry)
{
    if (List.size() < MaxListed)
        List.push_back(std::move(Entry));
    else
        ++Line.NotListed;
}

void SetState(TTimeline &T, TLocalMs Time, TDbState New)
{
    if (T.State == New && !T.States.empty())
        return;
    T.State = New;
    // BeginAway can pass a time that lies back, so the point is moved up to the last one listed to
    // keep the list in order.
    if (!T.States.empty())
        Time = std::max(Time, T.States.back().Time);
    Listed(T, T.States, TStatePoint{Time, New});
}

void EndAway(TTimeline &T, TLocalMs Time, const char *By)
{
    if (T.AwaySince == NoTime)
        return;
    TOutage O{T.AwaySince, std::max(Time, T.AwaySince), By};
    ++T.OutageCount;
    T.OutageMs += O.End - O.Begin;
    // The count is already raised, so 1 means the first outage, which sets Longest even with
    // length 0. O is copied here before it is moved into the list.
    if (T.OutageCount == 1 || O.End - O.Begin > T.Longest.End - T.Longest.Begin)
        T.Longest = O;
    Listed(T, T.Outages, std::move(O));
    T.AwaySince = NoTime;
}

void BeginAway(TTimeline &T, TLocalMs Time)
{
    if (T.AwaySince != NoTime)
        return;
    // The outage starts at the first failed query, if there was one: a failure at 1000, a failed
    // attempt at 6000 and a connection at 9000 give 8000 ms.
    const TLocalMs Begin = T.Trouble != NoTime ? std::min(T.Trouble, Time) : Time;
    // Has to come before SetState, which overwrites State. For the same reason Feed clears
    // WasConnected only after this call.
    if (T.WasConnected || T.State == TDbState::Connected) {
        ++T.LossCount;
        Listed(T, T.Losses, Begin);
    }
    T.AwaySince = Begin;
    SetState(T, Begin, TDbState::Failing);
}

} // namespace

void Feed(TTimeline &T, const TEvent &E, const std::string &Key, const std::string &Text)
{
    T.LastTime = T.LastTime == NoTime ? E.End : std::max(T.LastTime, E.End);
    const int Kind = static_cast<int>(E.Kind);
    // A run of one kind that files (or runs of the program) split is one run.
    const bool Continues = Kind == T.LastKind && Key == T.LastKey;
    // Set only after Continues has compared them with the event before.
    T.LastKind = Kind;
    T.LastKey = Key;
    switch (E.Kind) {
    case TEventKind::Start:
        // An outage still open goes on across a start; AwaySince is left alone here.
        Listed(T, T.Starts, E.Time);
        T.Trouble = NoTime;
        T.WasConnected = false;
        SetState(T, E.Time, TDbState::Unknown);
        break;
    case TEventKind::StartFailed:
        Listed(T, T.StartFailures, TSpan{E.Time, E.Time, Text});
        break;
    case TEventKind::Stop:
        Listed(T, T.Stops, E.Time);
        EndAway(T, E.Time, "stop");
        T.Trouble = NoTime;
        T.WasConnected = false;
        SetState(T, E.Time, TDbState::Stopped);
        break;
    case TEventKind::Connecting:
        T.WasConnected = T.State == TDbState::Connected;
        break;
    case TEventKind::Connected:
        Listed(T, T.Connects, TConnectRow{E.Time, E.Value});
        // A connection that ends an outage is not counted as a reconnect as well.
        if (T.AwaySince != NoTime)
            EndAway(T, E.Time, "connect");
        else if (T.WasConnected)
            ++T.Reconnects;
        T.Trouble = NoTime;
        T.WasConnected = false;
        SetState(T, E.Time, TDbState::Connected);
        break;
    case TEventKind::Disconnected:
        T.WasConnected = false;
        SetState(T, E.Time, TDbState::Unknown);
        break;
    case TEventKind::AttemptFailed:
        if (Continues && !T.Attempts.empty()) {
            T.Attempts.back().Last = std::max(T.Attempts.back().Last, E.End);
            T.Attempts.back().Count += E.Count;
        } else {
            Listed(T, T.Attempts, TAttemptRun{E.Time, E.End, E.Count, Text});
        }
        BeginAway(T, E.Time);
        T.WasConnected = false;
        break;
    case TEventKind::FailFast:
        Listed(T, T.FailFast, TSpan{E.Time, E.End, Text});
        BeginAway(T, E.Time);
        T.WasConnected = false;
        break;
    case TEventKind::Stalled:
        Listed(T, T.Stalls, TSpan{E.Time, E.End, Text});
        break;
    case TEventKind::QueryFailed:
        // Only the first failure is kept. If a query works before an attempt fails, Worked clears
        // it and no outage arises.
        if (T.Trouble == NoTime)
            T.Trouble = E.Time;
        break;
    case TEventKind::Worked:
        if (T.AwaySince != NoTime)
            EndAway(T, E.Time, "connect");
        T.Trouble = NoTime;
        SetState(T, E.Time, TDbState::Connected);
        break;
    }
}

TTimeline Finished(const TTimeline &T)
{
    TTimeline Copy = T;
    if (Copy.AwaySince != NoTime)
        EndAway(Copy, Copy.LastTime, "end of log");
    return Copy;
}

} // namespace kelm::report
