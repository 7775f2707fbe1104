/*
 * Writes what a run gathered to a text file and reads it back. SaveState puts the settings, the
 * problems, the hosts and the places in the log files through a TStateWriter; LoadState takes them
 * in the same order through a TStateReader. The values carry no names, so each Put function and
 * its Get partner must handle the same fields in the same order. Lists start with their count.
 * Where the text does not fit, the reader throws, and LoadState returns false with Data and Places
 * emptied.
 */
#include "ReportState.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelm::report {

namespace {

// LoadState compares this text before it parses anything. A change to the fields or their order
// needs another text here, since an older file would otherwise be read with its numbers in the
// wrong fields.
constexpr std::string_view Magic = "kelm-report-state 2";

// What each run finds anew about the files themselves: not kept, so that
// the next run does not count it twice.
bool FoundEachRun(const std::string &Kind)
{
    // The texts must match the kinds in Data.Problems letter for letter; a kind worded otherwise
    // is saved and counted again by the next run.
    return Kind == "file not readable" || Kind == "folder name is not a date" || Kind == "file of an unknown form" ||
           Kind == "last line cut short (not counted)" || Kind == "file changed while read";
}

// Numbers in decimal, strings as "<length>:<bytes>", separated by blanks.
class TStateWriter {
public:
    explicit TStateWriter(std::ostream &Out) : FOut(Out) {}
    // Only int64_t and uint64_t have a number overload, so a narrower integer or a bool would be
    // ambiguous. Callers widen it first, as in int64_t{Node}.
    TStateWriter &operator<<(int64_t V)
    {
        FOut << V << ' ';
        return *this;
    }
    TStateWriter &operator<<(uint64_t V)
    {
        FOut << V << ' ';
        return *this;
    }
    // The length in front lets the bytes hold blanks, colons and line breaks without any escape:
    // "stop" becomes 4:stop and a blank, an empty string 0: and a blank.
    TStateWriter &operator<<(const std::string &S)
    {
        FOut << S.size() << ':';
        FOut.write(S.data(), static_cast<std::streamsize>(S.size()));
        FOut << ' ';
        return *this;
    }
    // The reader skips the break like a blank, so it carries no meaning in the format.
    void Line() { FOut << '\n'; }

private:
    std::ostream &FOut;
};

// Reads the text from front to back, with FAt as the next unread byte. Each read moves FAt behind
// what it took and throws where the text does not fit, so the Get functions need no checks of
// their own.
class TStateReader {
public:
    explicit TStateReader(std::string Text) : FText(std::move(Text)) {}
    int64_t Int()
    {
        Skip();
        std::size_t I = FAt;
        if (I < FText.size() && FText[I] == '-')
            ++I;
        const std::size_t Digits = I;
        while (I < FText.size() && FText[I] >= '0' && FText[I] <= '9')
            ++I;
        // At least one digit and at most 20, the length of the largest uint64_t,
        // 18446744073709551615. A 20-digit number beyond that makes std::stoull throw, which
        // LoadState catches as well.
        if (I == Digits || I - Digits > 20)
            throw std::runtime_error("not a state file (a number expected)");
        const uint64_t V = std::stoull(FText.substr(Digits, I - Digits));
        // The digits start behind FAt only when a minus sign was passed.
        const bool Negative = Digits != FAt;
        FAt = I;
        // The sign is applied in unsigned arithmetic, because the lowest int64_t has no positive
        // counterpart in int64_t. For -5, V is 5 and ~V + 1 is 2^64 - 5, which the cast turns into
        // -5.
        return static_cast<int64_t>(Negative ? ~V + 1 : V);
    }
    // Like Int, but a minus sign is refused, as it leaves no digit at FAt.
    uint64_t UInt()
    {
        Skip();
        std::size_t I = FAt;
        while (I < FText.size() && FText[I] >= '0' && FText[I] <= '9')
            ++I;
        if (I == FAt || I - FAt > 20)
            throw std::runtime_error("not a state file (a number expected)");
        const uint64_t V = std::stoull(FText.substr(FAt, I - FAt));
        FAt = I;
        return V;
    }
    std::size_t Count()
    {
        const int64_t N = Int();
        // Each counted entry takes at least one byte of text, so a count above the length of the
        // text cannot be true. This keeps a damaged number from starting a huge loop.
        if (N < 0 || static_cast<uint64_t>(N) > FText.size())
            throw std::runtime_error("not a state file (a count out of range)");
        return static_cast<std::size_t>(N);
    }
    std::string String()
    {
        const std::size_t N = Count();
        // Int stops right behind the digits, so FAt must now stand on the colon. That FAt is
        // inside the text is tested first; otherwise the subtraction could wrap round to a huge
        // number.
        if (FAt >= FText.size() || FText[FAt] != ':' || FText.size() - FAt - 1 < N)
            throw std::runtime_error("not a state file (a text expected)");
        std::string S = FText.substr(FAt + 1, N);
        // One more than N for the colon: with 4:stop, FAt moves on by 5 to the blank behind the
        // text.
        FAt += N + 1;
        return S;
    }

private:
    void Skip()
    {
        while (FAt < FText.size() && (FText[FAt] == ' ' || FText[FAt] == '\n'))
            ++FAt;
    }
    std::string FText;
    std::size_t FAt = 0;
};

void PutGroups(TStateWriter &W, const std::map<std::string, TReasonGroup> &Groups)
{
    W << static_cast<int64_t>(Groups.size());
    for (const auto &[Key, G] : Groups)
        W << Key << G.Example << G.Count << G.First << G.Last;
    W.Line();
}

void GetGroups(TStateReader &R, std::map<std::string, TReasonGroup> &Groups)
{
    for (std::size_t N = R.Count(); N > 0; --N) {
        std::string Key = R.String();
        TReasonGroup &G = Groups[Key];
        G.Example = R.String();
        G.Count = R.Int();
        G.First = R.Int();
        G.Last = R.Int();
    }
}

// The outcomes go without a count in front, so the length of C.Outcomes is part of the format. The
// latencies follow as counted pairs of a value and how often it occurred.
void PutCounts(TStateWriter &W, const TCounts &C)
{
    for (const int64_t N : C.Outcomes)
        W << N;
    W << C.Rows << C.Commands << C.Connects << C.AttemptsFailed << C.FailFastWindows << C.Starts << C.Stops
      << C.LogServerLines;
    W << static_cast<int64_t>(C.Latency.Values().size());
    for (const auto &[Value, Count] : C.Latency.Values())
        W << int64_t{Value} << Count;
    W.Line();
}

void GetCounts(TStateReader &R, TCounts &C)
{
    for (int64_t &N : C.Outcomes)
        N = R.Int();
    C.Rows = R.Int();
    C.Commands = R.Int();
    C.Connects = R.Int();
    C.AttemptsFailed = R.Int();
    C.FailFastWindows = R.Int();
    C.Starts = R.Int();
    C.Stops = R.Int();
    C.LogServerLines = R.Int();
    for (std::size_t N = R.Count(); N > 0; --N) {
        // Read in a statement of its own, because the order in which the arguments of a call are
        // evaluated is not fixed.
        const auto Value = static_cast<uint32_t>(R.Int());
        C.Latency.Add(Value, R.UInt());
    }
}

void PutSpans(TStateWriter &W, const std::vector<TSpan> &Spans)
{
    W << static_cast<int64_t>(Spans.size());
    for (const TSpan &S : Spans)
        W << S.Begin << S.End << S.Detail;
    W.Line();
}

// Appends, as GetTimes does, so the list has to be empty before.
void GetSpans(TStateReader &R, std::vector<TSpan> &Spans)
{
    for (std::size_t N = R.Count(); N > 0; --N) {
        TSpan S;
        S.Begin = R.Int();
        S.End = R.Int();
        S.Detail = R.String();
        Spans.push_back(std::move(S));
    }
}

void PutTimes(TStateWriter &W, const std::vector<TLocalMs> &Times)
{
    W << static_cast<int64_t>(Times.size());
    for (const TLocalMs T : Times)
        W << T;
    W.Line();
}

void GetTimes(TStateReader &R, std::vector<TLocalMs> &Times)
{
    for (std::size_t N = R.Count(); N > 0; --N)
        Times.push_back(R.Int());
}

void PutTimeline(TStateWriter &W, const TTimeline &T)
{
    W << static_cast<int64_t>(T.States.size());
    for (const TStatePoint &P : T.States)
        W << P.Time << static_cast<int64_t>(P.State);
    W.Line();
    PutSpans(W, T.FailFast);
    PutSpans(W, T.Stalls);
    W << static_cast<int64_t>(T.Outages.size());
    for (const TOutage &O : T.Outages)
        W << O.Begin << O.End << O.EndedBy;
    W.Line();
    W << static_cast<int64_t>(T.Connects.size());
    for (const TConnectRow &C : T.Connects)
        W << C.Time << C.Elapsed;
    W.Line();
    PutTimes(W, T.Losses);
    W << static_cast<int64_t>(T.Attempts.size());
    for (const TAttemptRun &A : T.Attempts)
        W << A.First << A.Last << A.Count << A.Reason;
    W.Line();
    PutTimes(W, T.Starts);
    PutTimes(W, T.Stops);
    PutSpans(W, T.StartFailures);
    // The values from State to LastKey are what Feed carries from one event to the next. With them
    // saved, an outage open at the end of this run goes on in the next one instead of being cut in
    // two.
    W << T.NotListed << T.OutageCount << T.OutageMs << T.LossCount << T.Reconnects << T.Longest.Begin
      << T.Longest.End << T.Longest.EndedBy << static_cast<int64_t>(T.State) << T.Trouble << T.AwaySince
      << T.LastTime << int64_t{T.WasConnected ? 1 : 0} << int64_t{T.LastKind} << T.LastKey;
    W.Line();
}

// Guards the cast: a number outside 0 to Stopped throws. Stopped has to stay the highest value of
// TDbState, or a higher one would be saved and then refused on loading.
TDbState StateOf(int64_t V)
{
    if (V < 0 || V > static_cast<int64_t>(TDbState::Stopped))
        throw std::runtime_error("not a state file (a state of the database)");
    return static_cast<TDbState>(V);
}

// Fills the lists directly and not by way of Feed, so nothing is counted a second time; NotListed
// and the totals are taken over as saved.
void GetTimeline(TStateReader &R, TTimeline &T)
{
    for (std::size_t N = R.Count(); N > 0; --N) {
        const TLocalMs Time = R.Int();
        T.States.push_back({Time, StateOf(R.Int())});
    }
    GetSpans(R, T.FailFast);
    GetSpans(R, T.Stalls);
    for (std::size_t N = R.Count(); N > 0; --N) {
        TOutage O;
        O.Begin = R.Int();
        O.End = R.Int();
        O.EndedBy = R.String();
        T.Outages.push_back(std::move(O));
    }
    for (std::size_t N = R.Count(); N > 0; --N) {
        const TLocalMs Time = R.Int();
        T.Connects.push_back({Time, R.Int()});
    }
    GetTimes(R, T.Losses);
    for (std::size_t N = R.Count(); N > 0; --N) {
        TAttemptRun A;
        A.First = R.Int();
        A.Last = R.Int();
        A.Count = R.Int();
        A.Reason = R.String();
        T.Attempts.push_back(std::move(A));
    }
    GetTimes(R, T.Starts);
    GetTimes(R, T.Stops);
    GetSpans(R, T.StartFailures);
    T.NotListed = R.Int();
    T.OutageCount = R.Int();
    T.OutageMs = R.Int();
    T.LossCount = R.Int();
    T.Reconnects = R.Int();
    T.Longest.Begin = R.Int();
    T.Longest.End = R.Int();
    T.Longest.EndedBy = R.String();
    T.State = StateOf(R.Int());
    T.Trouble = R.Int();
    T.AwaySince = R.Int();
    T.LastTime = R.Int();
    T.WasConnected = R.Int() != 0;
    T.LastKind = static_cast<int>(R.Int());
    T.LastKey = R.String();
}

void PutHost(TStateWriter &W, const THostData &H)
{
    W << static_cast<int64_t>(H.Intervals.size());
    W.Line();
    for (const auto &[Key, C] : H.Intervals) {
        W << Key;
        PutCounts(W, C);
    }
    PutTimeline(W, H.Timeline);
    W << H.EventsDropped;
    PutGroups(W, H.QueryFailures);
    PutGroups(W, H.AttemptFailures);
    W << static_cast<int64_t>(H.DeadlinePhases.size());
    for (const auto &[Phase, N] : H.DeadlinePhases)
        W << Phase << N;
    W << static_cast<int64_t>(H.Modules.size());
    for (const auto &[Module, N] : H.Modules)
        W << Module << N;
    W.Line();
    // H.Nodes is an unordered map, so the same figures may be written in another order of rows.
    // GetHost does not depend on it, as each row carries its node.
    W << static_cast<int64_t>(H.Nodes.size());
    W.Line();
    for (const auto &[Node, F] : H.Nodes) {
        W << int64_t{Node} << F.Requests << F.Echoed << F.Rows << F.LatencySum << F.LatencyCount
          << int64_t{F.LatencyMax};
        W.Line();
    }
    W << H.NodesDropped << H.Lines << H.Bytes << H.Files;
    W.Line();
}

void GetHost(TStateReader &R, THostData &H)
{
    for (std::size_t N = R.Count(); N > 0; --N) {
        const int64_t Key = R.Int();
        // GetCounts adds to the latencies already there; they start empty because operator[]
        // creates the interval here.
        GetCounts(R, H.Intervals[Key]);
    }
    GetTimeline(R, H.Timeline);
    H.EventsDropped = R.Int();
    GetGroups(R, H.QueryFailures);
    GetGroups(R, H.AttemptFailures);
    for (std::size_t N = R.Count(); N > 0; --N) {
        std::string Phase = R.String();
        H.DeadlinePhases[Phase] = R.Int();
    }
    for (std::size_t N = R.Count(); N > 0; --N) {
        std::string Module = R.String();
        H.Modules[Module] = R.Int();
    }
    for (std::size_t N = R.Count(); N > 0; --N) {
        const auto Node = static_cast<int32_t>(R.Int());
        TNodeFigures &F = H.Nodes[Node];
        F.Requests = R.Int();
        F.Echoed = R.Int();
        F.Rows = R.Int();
        F.LatencySum = R.Int();
        F.LatencyCount = R.Int();
        F.LatencyMax = static_cast<uint32_t>(R.Int());
    }
    H.NodesDropped = R.Int();
    H.Lines = R.Int();
    H.Bytes = R.Int();
    H.Files = R.Int();
}

} // namespace

// Expects Data and Places to be empty, since lists from the file are appended while plain numbers
// are overwritten. The settings are compared before anything is stored, and an exception during
// parsing empties both again, so no half-loaded state is left behind.
bool LoadState(const std::string &Path, const TStateSettings &Settings, TReportData &Data,
               std::map<std::string, TFilePlace> &Places, std::string &Why)
{
    std::error_code Error;
    if (!std::filesystem::exists(Path, Error))
        return true;
    // Binary here and in SaveState, because the string lengths count bytes and a translation of
    // line ends would shift them.
    std::ifstream In(Path, std::ios::binary);
    if (!In) {
        Why = "cannot be opened";
        return false;
    }
    std::ostringstream Text;
    Text << In.rdbuf();
    std::string All = Text.str();
    if (All.compare(0, Magic.size(), Magic) != 0) {
        Why = "not a state file of kelm-report";
        return false;
    }
    try {
        // The reader starts at the line break behind Magic, which its first read skips.
        TStateReader R(All.substr(Magic.size()));
        if (R.Int() != Settings.Since || R.Int() != Settings.Until) {
            Why = "it was made for another --since or --until";
            return false;
        }
        for (std::size_t N = R.Count(); N > 0; --N) {
            std::string Kind = R.String();
            TProblem &P = Data.Problems.Kinds[Kind];
            P.Count = R.Int();
            for (std::size_t E = R.Count(); E > 0; --E)
                P.Examples.push_back(R.String());
        }
        for (std::size_t N = R.Count(); N > 0; --N) {
            std::string Name = R.String();
            GetHost(R, Data.Hosts[Name]);
        }
        for (std::size_t N = R.Count(); N > 0; --N) {
            std::string File = R.String();
            TFilePlace &P = Places[File];
            P.Offset = R.UInt();
            P.Fingerprint = R.UInt();
            P.FingerprintBytes = R.UInt();
            for (std::size_t K = R.Count(); K > 0; --K) {
                std::string Host = R.String();
                TParserState &S = P.Parsers[Host];
                S.Line = R.Int();
                S.LastTime = R.Int();
                S.PendingNode = static_cast<int32_t>(R.Int());
                S.Continuable = R.Int() != 0;
                S.LastAnsweredInterval = R.Int();
                S.LastAnsweredRows = R.Int();
            }
        }
    } catch (const std::exception &E) {
        Data = TReportData{};
        Places.clear();
        Why = E.what();
        return false;
    }
    return true;
}

bool SaveState(const std::string &Path, const TStateSettings &Settings, const TReportData &Data,
               const std::map<std::string, TFilePlace> &Places, std::string &Why)
{
    // Everything is written beside the old state first, so a failed write leaves the file at Path
    // as it was.
    const std::string Temporary = Path + ".new";
    {
        std::ofstream Out(Temporary, std::ios::binary | std::ios::trunc);
        if (!Out) {
            Why = "cannot create " + Temporary;
            return false;
        }
        Out << Magic << '\n';
        TStateWriter W(Out);
        W << Settings.Since << Settings.Until;
        W.Line();
        // The count has to match the kinds written below, so those the loop skips are left out
        // here too: of five kinds with two found in each run, Kept is 3.
        int64_t Kept = 0;
        for (const auto &Entry : Data.Problems.Kinds)
            Kept += FoundEachRun(Entry.first) ? 0 : 1;
        W << Kept;
        for (const auto &[Kind, P] : Data.Problems.Kinds) {
            if (FoundEachRun(Kind))
                continue;
            W << Kind << P.Count << static_cast<int64_t>(P.Examples.size());
            for (const std::string &E : P.Examples)
                W << E;
            W.Line();
        }
        W << static_cast<int64_t>(Data.Hosts.size());
        W.Line();
        for (const auto &[Name, H] : Data.Hosts) {
            W << Name;
            PutHost(W, H);
        }
        W << static_cast<int64_t>(Places.size());
        W.Line();
        for (const auto &[File, P] : Places) {
            W << File << P.Offset << P.Fingerprint << P.FingerprintBytes << static_cast<int64_t>(P.Parsers.size());
            for (const auto &[Host, S] : P.Parsers)
                W << Host << S.Line << S.LastTime << int64_t{S.PendingNode} << int64_t{S.Continuable ? 1 : 0}
                  << S.LastAnsweredInterval << S.LastAnsweredRows;
            W.Line();
        }
        // Flushing brings out errors of writes still in the buffer, such as a full disk, before
        // the stream is tested.
        Out.flush();
        if (!Out) {
            Why = "cannot write " + Temporary;
            return false;
        }
    }
    // The block above has closed Out by now; some systems, Windows among them, may refuse to
    // rename a file that is still open.
    std::error_code Error;
    std::filesystem::rename(Temporary, Path, Error);
    if (Error) {
        // Covers the case that rename does not replace an existing file: the old state is removed
        // and the rename tried once more. Each call sets Error anew, so the test below sees the
        // result of the last rename.
        std::filesystem::remove(Path, Error);
        std::filesystem::rename(Temporary, Path, Error);
    }
    if (Error) {
        Why = Error.message();
        return false;
    }
    return true;
}

} // namespace kelm::report
