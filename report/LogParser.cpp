/*
 * Turns log lines, one at a time, into counts, events and failure groups of a host, and parses the
 * dates and names the logs use. Line passes the text to ModuleLine or SyslogLine, which find its
 * time, and Message then recognises it by its beginning. A request line leaves its node in FState,
 * and a later line about the task list or the connection settles the request through Outcome, so
 * lines must come in file order. Counts and Event keep to the period asked for; callers of Group
 * check it themselves.
 */
#include "LogParser.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "rtl/StringList.h"
#include "rtl/SysUtils.h"

namespace kelm::report {

namespace {

// The module's own texts (src/plugin/KELMSetupConsts.h, src/db, src/settings),
// as far as they stand before their first variable part.
constexpr std::string_view SMsg = "MSG: ";
constexpr std::string_view SMessageFailed = "Message not handled: ";
constexpr std::string_view SInitPlugin = "Init_Plugin: ";
constexpr std::string_view SGetName = "GetName_Plugin";
constexpr std::string_view SFinalize = "Finalize_Plugin";
constexpr std::string_view SPanic = "PLUGIN PANIC: Plugin is not initialized!";
constexpr std::string_view SManager = "KELMSetupManager ";
constexpr std::string_view SManagerInitializing = "initializing...";
constexpr std::string_view SManagerInitialized = "initialized";
constexpr std::string_view SManagerNotInitialized = "not initialized: ";
constexpr std::string_view SManagerFinalizing = "finalizing...";
constexpr std::string_view SManagerFinalized = "finalized";
constexpr std::string_view SUnknownMsg = "unknown msg: ";
constexpr std::string_view SReplyNotBuilt = "Reply of at least ";
constexpr std::string_view SReplyNotBuiltEnd = " bytes not built: out of memory";
constexpr std::string_view SReplyTooLong = "Reply of ";
constexpr std::string_view SReplyTooLongEnd = " bytes not sent: longer than a reply can be";
constexpr std::string_view SRequestNotRead = "Request of ";
constexpr std::string_view SRequestNotReadEnd = " bytes not read: out of memory";
constexpr std::string_view SSettingsLines[] = {"ReadSettings:: OK", "WriteSettings:: OK", "CreateDBControls:: OK",
                                               "DestroyDBControls:: OK"};
constexpr std::string_view STaskList = "DBGetKELMListByCallNode(Node=";
constexpr std::string_view SCount = ":: Count=";
constexpr std::string_view SFail = ":: FAIL: ";
constexpr std::string_view SOpen = "DBOpen:: ";
constexpr std::string_view SConnecting = "Connecting to ";
constexpr std::string_view SConnected = "Successfully connected to database";
constexpr std::string_view SCannotConnect = "Cannot connect to database: ";
constexpr std::string_view SClose = "DBClose:: ";
constexpr std::string_view SDisconnected = "Successfully disconnected from database";
constexpr std::string_view SCannotDisconnect = "Cannot disconnect from database: ";
// The failure texts of the database unit (src/db/KELMDBTools.cpp, src/db/ib/IBDatabase.cpp).
constexpr std::string_view SDidNotAnswer = "The database server did not answer within ";
// "the next" announces a window that this failure opens, "another" one that was open already;
// OpenFailed takes the latter to mean that no attempt was made.
constexpr std::string_view SNextFailFast = "; no connection is tried for the next ";
constexpr std::string_view SStillFailFast = "; no connection is tried for another ";
constexpr std::string_view SCancelled = "operation was cancelled";
// Four characters, a backslash and a letter twice, not a real line break.
constexpr std::string_view SEscapedBreak = "\\r\\n";

bool Starts(std::string_view Text, std::string_view Prefix)
{
    return Text.size() >= Prefix.size() && Text.compare(0, Prefix.size(), Prefix) == 0;
}

bool Ends(std::string_view Text, std::string_view Suffix)
{
    return Text.size() >= Suffix.size() && Text.compare(Text.size() - Suffix.size(), Suffix.size(), Suffix) == 0;
}

bool IsDigit(char C)
{
    return C >= '0' && C <= '9';
}

// A decimal integer at the start of Text (an optional minus sign, at most 18
// digits); false when there is none. Used tells how many bytes it took.
bool TakeInt(std::string_view Text, int64_t &Value, std::size_t &Used)
{
    std::size_t I = 0;
    bool Negative = false;
    if (I < Text.size() && Text[I] == '-') {
        Negative = true;
        ++I;
    }
    const std::size_t First = I;
    int64_t V = 0;
    // With 18 digits V stays below 10^18 and cannot overflow an int64_t. A longer number is
    // refused, not cut: a digit left over gives false, as does a lone minus sign. "-12 ms" gives
    // -12 with Used 3.
    while (I < Text.size() && IsDigit(Text[I]) && I - First < 18)
        V = V * 10 + (Text[I++] - '0');
    if (I == First || (I < Text.size() && IsDigit(Text[I])))
        return false;
    Value = Negative ? -V : V;
    Used = I;
    return true;
}

// The whole of Text as a decimal integer.
bool WholeInt(std::string_view Text, int64_t &Value)
{
    std::size_t Used = 0;
    return TakeInt(Text, Value, Used) && Used == Text.size();
}

// The first line of a text the module wrote with its line breaks escaped.
std::string_view FirstLine(std::string_view Text)
{
    const std::size_t Break = Text.find(SEscapedBreak);
    return Break == std::string_view::npos ? Text : Text.substr(0, Break);
}

// The length in ms of the fail-fast window that Text announces after Marker.
bool FailFastLength(std::string_view Text, std::string_view Marker, int64_t &Length)
{
    // Only " ms" may follow the number, so the announcement has to end the text: "... for the next
    // 30000 ms" gives 30000. Searching from the back picks the last marker, should the reason
    // before it hold the same words.
    const std::size_t At = Text.rfind(Marker);
    if (At == std::string_view::npos)
        return false;
    std::string_view Rest = Text.substr(At + Marker.size());
    std::size_t Used = 0;
    if (!TakeInt(Rest, Length, Used) || Rest.substr(Used) != " ms")
        return false;
    return true;
}

// The phase of "The database server did not answer within N ms (phase)".
std::string_view DeadlinePhase(std::string_view Text)
{
    // Text must begin with SDidNotAnswer, which both callers check. The 5 below is the length of "
    // ms (", so "5000 ms (attach)" gives "attach". A phase longer than 35 characters gives
    // "unknown".
    const std::size_t Open = Text.find(" ms (", SDidNotAnswer.size());
    if (Open == std::string_view::npos)
        return "unknown";
    const std::size_t Close = Text.find(')', Open);
    if (Close == std::string_view::npos || Close - Open > 40)
        return "unknown";
    return Text.substr(Open + 5, Close - Open - 5);
}

// A line as an example: printable ASCII only, cut to 160 bytes.
std::string Shown(std::string_view Text)
{
    std::string Out;
    const std::size_t N = std::min<std::size_t>(Text.size(), 160);
    Out.reserve(N + 3);
    for (std::size_t I = 0; I < N; ++I) {
        const auto C = static_cast<unsigned char>(Text[I]);
        Out.push_back(C >= 32 && C < 127 ? static_cast<char>(C) : '?');
    }
    if (Text.size() > N)
        Out += "...";
    return Out;
}

// "HH?NN?SS.ZZZ " at the start of Text (any separator between the fields
// but digits, as the system's time separator may be another than ':').
bool TimeStamp(std::string_view Text, int64_t &MsOfDay)
{
    if (Text.size() < 13)
        return false;
    const char *P = Text.data();
    for (const int I : {0, 1, 3, 4, 6, 7, 9, 10, 11})
        if (!IsDigit(P[I]))
            return false;
    // Both separators must be the same character. The space at 12 ends the stamp, so ModuleLine
    // takes the message from byte 13.
    if (IsDigit(P[2]) || IsDigit(P[5]) || P[2] != P[5] || P[8] != '.' || P[12] != ' ')
        return false;
    const int H = (P[0] - '0') * 10 + (P[1] - '0');
    const int M = (P[3] - '0') * 10 + (P[4] - '0');
    const int S = (P[6] - '0') * 10 + (P[7] - '0');
    const int Z = (P[9] - '0') * 100 + (P[10] - '0') * 10 + (P[11] - '0');
    if (H > 23 || M > 59 || S > 59)
        return false;
    MsOfDay = ((H * 60 + M) * 60 + S) * 1000LL + Z;
    return true;
}

} // namespace

// Counts years from March, so that a leap day comes last in its year and one formula gives the
// month starts; January and February belong to the year before. 1970-01-01 becomes year 1969 with
// Era 4, YearOfEra 369, DayOfYear 306 and DayOfEra 135080, and 4 * 146097 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t Year, unsigned Month, unsigned Day)
{
    Year -= Month <= 2;
    // Division rounds towards zero, so a negative year is shifted by 399 first to round down to
    // its era of 400 years.
    const int64_t Era = (Year >= 0 ? Year : Year - 399) / 400;
    const auto YearOfEra = static_cast<unsigned>(Year - Era * 400);
    const unsigned DayOfYear = (153 * (Month > 2 ? Month - 3 : Month + 9) + 2) / 5 + Day - 1;
    const unsigned DayOfEra = YearOfEra * 365 + YearOfEra / 4 - YearOfEra / 100 + DayOfYear;
    return Era * 146097 + static_cast<int64_t>(DayOfEra) - 719468;
}

namespace {

// The inverse of DaysFromCivil, with the same years from March. Day 0 gives Era 4 and DayOfEra
// 135080, hence YearOfEra 369, DayOfYear 306 and MP 10: month 1, day 1, and the year goes up by
// one again to 1970.
void CivilFromDays(int64_t Days, int64_t &Year, unsigned &Month, unsigned &Day)
{
    Days += 719468;
    const int64_t Era = (Days >= 0 ? Days : Days - 146096) / 146097;
    const auto DayOfEra = static_cast<unsigned>(Days - Era * 146097);
    // The corrections take out the leap days, so that the division by 365 does not run over into
    // the next year.
    const unsigned YearOfEra = (DayOfEra - DayOfEra / 1460 + DayOfEra / 36524 - DayOfEra / 146096) / 365;
    const unsigned DayOfYear = DayOfEra - (365 * YearOfEra + YearOfEra / 4 - YearOfEra / 100);
    const unsigned MP = (5 * DayOfYear + 2) / 153;
    Day = DayOfYear - (153 * MP + 2) / 5 + 1;
    Month = MP < 10 ? MP + 3 : MP - 9;
    Year = static_cast<int64_t>(YearOfEra) + Era * 400 + (Month <= 2);
}

// February has 29 days in the table; the last line refuses the 29th outside leap years, so the
// year 2000 passes and 2100 does not.
bool ValidDate(int64_t Year, int Month, int Day)
{
    static constexpr int Lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (Year < 1970 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > Lengths[Month - 1])
        return false;
    const bool Leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
    return !(Month == 2 && Day == 29 && !Leap);
}

// Returns -1 for a character that is missing or no digit, so callers test for less than 0. The end
// of the text is checked here, which lets ParseLocalTime ask for seconds that a text of 17
// characters lacks.
int Digits(std::string_view Text, std::size_t At, std::size_t Count)
{
    int V = 0;
    for (std::size_t I = At; I < At + Count; ++I) {
        if (I >= Text.size() || !IsDigit(Text[I]))
            return -1;
        V = V * 10 + (Text[I] - '0');
    }
    return V;
}

} // namespace

bool ParseDateFolder(std::string_view Name, int64_t &Day)
{
    if (Name.size() != 10 || Name[4] != '_' || Name[7] != '_')
        return false;
    const int Y = Digits(Name, 0, 4), M = Digits(Name, 5, 2), D = Digits(Name, 8, 2);
    // The date is checked before the conversion, as DaysFromCivil would turn a 31st of February
    // into a day number too.
    if (Y < 0 || M < 0 || D < 0 || !ValidDate(Y, M, D))
        return false;
    Day = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D));
    return true;
}

bool ParseHourFile(std::string_view Name, int &Hour, std::string &Module)
{
    if (Name.size() < 8 || Name[2] != '_' || !Ends(Name, ".log"))
        return false;
    const int H = Digits(Name, 0, 2);
    if (H < 0 || H > 23)
        return false;
    Hour = H;
    // 7 is the length of "HH_" and ".log" together: "07_core.log" has 11 characters, and the 4
    // from position 3 are "core".
    Module = std::string(Name.substr(3, Name.size() - 7));
    return !Module.empty();
}

// Takes a date alone or with HH:NN, HH:NN:SS or HH:NN:SS.ZZZ, that is 10, 16, 19 or 23 characters;
// other lengths fail. A date alone means midnight. Time is written only on success.
bool ParseLocalTime(std::string_view Text, TLocalMs &Time)
{
    if (Text.size() < 10 || Text[4] != '-' || Text[7] != '-')
        return false;
    const int Y = Digits(Text, 0, 4), M = Digits(Text, 5, 2), D = Digits(Text, 8, 2);
    if (Y < 0 || M < 0 || D < 0 || !ValidDate(Y, M, D))
        return false;
    int64_t Ms = 0;
    if (Text.size() > 10) {
        if ((Text[10] != ' ' && Text[10] != 'T') || Text.size() < 16 || Text[13] != ':')
            return false;
        const int H = Digits(Text, 11, 2), N = Digits(Text, 14, 2);
        int S = 0, Z = 0;
        if (H < 0 || H > 23 || N < 0 || N > 59)
            return false;
        if (Text.size() > 16) {
            if (Text[16] != ':' || (S = Digits(Text, 17, 2)) < 0 || S > 59)
                return false;
            if (Text.size() > 19) {
                if (Text.size() != 23 || Text[19] != '.' || (Z = Digits(Text, 20, 3)) < 0)
                    return false;
            }
        }
        Ms = ((H * 60LL + N) * 60 + S) * 1000 + Z;
    }
    Time = DaysFromCivil(Y, static_cast<unsigned>(M), static_cast<unsigned>(D)) * DayMs + Ms;
    return true;
}

std::string FormatLocalTime(TLocalMs Time, bool WithMs)
{
    int64_t Days = Time / DayMs;
    int64_t Ms = Time % DayMs;
    // Division rounds towards zero, so times before 1970 need the day moved down: -1 gives day 0
    // and Ms -1, corrected to day -1 and 23:59:59.999.
    if (Ms < 0) {
        Ms += DayMs;
        --Days;
    }
    int64_t Y = 0;
    unsigned M = 0, D = 0;
    CivilFromDays(Days, Y, M, D);
    char Buffer[64];
    if (WithMs)
        std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld", static_cast<long long>(Y),
                      M, D, static_cast<long long>(Ms / 3600000), static_cast<long long>(Ms / 60000 % 60),
                      static_cast<long long>(Ms / 1000 % 60), static_cast<long long>(Ms % 1000));
    else
        std::snprintf(Buffer, sizeof Buffer, "%04lld-%02u-%02u %02lld:%02lld", static_cast<long long>(Y), M, D,
                      static_cast<long long>(Ms / 3600000), static_cast<long long>(Ms / 60000 % 60));
    return Buffer;
}

// Reads the request as a comma list of name=value items. A Node that is no number, or a list that
// throws, gives -1. That is not the same as INT32_MIN, which in PendingNode means that no request
// is known.
int32_t RequestNode(std::string_view Payload)
{
    try {
        TStringList Items;
        Items.SetCommaText(Payload);
        return StrToIntDef(Items.Values("Node"), -1);
    } catch (const std::exception &) {
        return -1;
    }
}

TLogParser::TLogParser(TLogForm Form, THostData &Host, TProblems &Problems, std::string Label, int64_t Day,
                       int Hour, std::string ModuleName)
    : FForm(Form), FHost(Host), FProblems(Problems), FLabel(std::move(Label)), FDay(Day), FHour(Hour),
      FModule(std::move(ModuleName))
{
}

void TLogParser::Problem(const char *Kind, std::string_view Text)
{
    FProblems.Add(Kind, FLabel + ":" + std::to_string(FState.Line) + ": " + Shown(Text));
}

// Null means that Time lies outside the period, and callers test for it. The last interval is
// kept, so that lines close in time do not search the map again. Rounding goes down before 1970 as
// well: -1 belongs to interval -1, not 0.
TCounts *TLogParser::Counts(TLocalMs Time)
{
    if (!InPeriod(Time))
        return nullptr;
    int64_t Interval = Time / IntervalMs;
    if (Time < 0 && Time % IntervalMs != 0)
        --Interval;
    if (Interval != FCachedInterval) {
        FCached = &FHost.Intervals[Interval];
        FCachedInterval = Interval;
    }
    return FCached;
}

void TLogParser::LongLine(std::string_view Start, uint64_t Bytes)
{
    ++FState.Line;
    ++FHost.Lines;
    // Lines without a stamp after this one cannot be tied to a known failure, so they are reported
    // and not passed over.
    FState.Continuable = false;
    Problem("line too long", std::string(Start.substr(0, 80)) + " (" + std::to_string(Bytes) + " bytes)");
}

void TLogParser::Line(std::string_view Text)
{
    ++FState.Line;
    ++FHost.Lines;
    // The reader splits at '\n' alone; a '\r' left at the end would break the comparisons with
    // whole texts in Message.
    if (!Text.empty() && Text.back() == '\r')
        Text.remove_suffix(1);
    if (FForm == TLogForm::Syslog)
        SyslogLine(Text);
    else
        ModuleLine(Text);
}

void TLogParser::ModuleLine(std::string_view Text)
{
    int64_t MsOfDay = 0;
    if (!TimeStamp(Text, MsOfDay)) {
        // The client library's lines after the first, as older modules
        // wrote them: they belong to the line before.
        if (FState.Continuable)
            return;
        Problem("line of an unknown form", Text);
        return;
    }
    int64_t Day = FDay;
    const int LineHour = static_cast<int>(MsOfDay / HourMs);
    // A file of hour 13 may hold stamps from 14:00:00.000 to 14:00:59.999. In a file of hour 23
    // such a line reads 00:00 and belongs to the next day. Any other hour is reported, yet the
    // line is still counted at the time it carries.
    if (LineHour != FHour) {
        // A line stamped just after the hour's end still goes to the
        // hour's file (the file is chosen before the stamp is read).
        if (LineHour == (FHour + 1) % 24 && MsOfDay % HourMs < 60000) {
            if (FHour == 23)
                ++Day;
        } else {
            Problem("time stamp outside its file's hour", Text);
        }
    }
    const TLocalMs Time = Day * DayMs + MsOfDay;
    // A step back of up to a minute passes unreported. LastTime then takes the earlier time, so a
    // larger step is reported once and not for each line until the clock has caught up. INT64_MIN
    // means no line yet and is tested first, or the subtraction would overflow.
    if (FState.LastTime != INT64_MIN && Time < FState.LastTime - 60000)
        Problem("clock went back (lines counted at the local times they carry)", Text);
    FState.LastTime = Time;
    Message(Time, Text.substr(13));
}

void TLogParser::SyslogLine(std::string_view Text)
{
    // <PRI>1 TIMESTAMP HOSTNAME APP-NAME PROCID MSGID STRUCTURED-DATA MSG
    const auto Bad = [&] { Problem("log-server line of an unknown form", Text); };
    std::size_t I = 0;
    if (Text.empty() || Text[0] != '<')
        return Bad();
    I = Text.find('>');
    if (I == std::string_view::npos || I > 4 || Text.substr(I + 1, 2) != "1 ")
        return Bad();
    std::string_view Rest = Text.substr(I + 3);
    std::string_view Fields[5];
    for (std::string_view &Field : Fields) {
        const std::size_t Space = Rest.find(' ');
        if (Space == std::string_view::npos)
            return Bad();
        Field = Rest.substr(0, Space);
        Rest = Rest.substr(Space + 1);
    }
    // Structured data: "-" or one or more "[...]" with \] escaped.
    if (Starts(Rest, "- ")) {
        Rest = Rest.substr(2);
    } else if (!Rest.empty() && Rest[0] == '[') {
        std::size_t J = 0;
        while (J < Rest.size() && Rest[J] == '[') {
            ++J;
            while (J < Rest.size() && Rest[J] != ']') {
                // The character after a backslash is skipped unseen, so an escaped ']' does not
                // end the element. J may then step past the end, which the test behind the loop
                // catches.
                if (Rest[J] == '\\')
                    ++J;
                ++J;
            }
            if (J >= Rest.size())
                return Bad();
            ++J;
        }
        if (J < Rest.size() && Rest[J] == ' ')
            ++J;
        Rest = Rest.substr(J);
    } else if (Rest == "-") {
        Rest = {};
    } else {
        return Bad();
    }
    // A UTF-8 byte order mark left in place would hide the message's first letter, by which
    // Message chooses.
    if (Starts(Rest, "\xEF\xBB\xBF"))
        Rest = Rest.substr(3);
    const std::string_view Stamp = Fields[0];
    TLocalMs Time = 0;
    // Takes date and time by position and leaves the zone offset unread, so the line is counted at
    // the local time written in it.
    if (Stamp.size() < 19 || !ParseLocalTime(std::string(Stamp.substr(0, 10)) + " " + std::string(Stamp.substr(11, 8)), Time))
        return Bad();
    if (Stamp.size() > 20 && Stamp[19] == '.') {
        int Z = 0, Scale = 100;
        // Each digit weighs a tenth of the one before: ".25" gives 200 + 50 = 250 ms. After three
        // digits Scale is 0, so microseconds add nothing.
        for (std::size_t J = 20; J < Stamp.size() && IsDigit(Stamp[J]); ++J) {
            Z += (Stamp[J] - '0') * Scale;
            Scale /= 10;
        }
        Time += Z;
    }
    FHour = static_cast<int>((Time / HourMs) % 24);
    FDay = Time / DayMs;
    if (FModule != Fields[2]) {
        FModule = std::string(Fields[2]);
    }
    // Counted line by line, as one store can mix modules; for a module file, TFileReader::Read
    // adds all its lines at the end.
    ++FHost.Modules[FModule];
    if (TCounts *C = Counts(Time))
        ++C->LogServerLines;
    FState.LastTime = Time;
    Message(Time, Rest);
}

// Judges the period by End, so that a stall that began before the period but ended in it is kept.
void TLogParser::Event(TLocalMs Time, TLocalMs End, TEventKind Kind, int64_t Value, std::string_view Text)
{
    // The timeline of the period asked for only, as every other figure.
    if (!InPeriod(End))
        return;
    const std::string Key = ReasonKey(Text);
    TEvent E;
    E.Time = Time;
    E.End = End;
    E.Kind = Kind;
    E.Value = Value;
    // The hour goes into the upper 32 bits of Order and the line number into the lower, so events
    // sort by hour, then line. A module file uses its own hour: a line stamped 14:00:10 in the
    // file of hour 13 stays with hour 13, behind the lines before it.
    const int64_t HourKey = FForm == TLogForm::Syslog ? Time / HourMs : FDay * 24 + FHour;
    E.Order = (static_cast<uint64_t>(HourKey) << 32) | (static_cast<uint64_t>(FState.Line) & 0xFFFFFFFFu);
    E.Reason = FHost.ReasonId(Key, Text);
    FHost.AddEvent(E);
}

// Counts Text under its ReasonKey. Once MaxReasonsKept keys exist, new ones share "(other texts)",
// so that varying texts cannot grow the map without end.
void TLogParser::Group(std::map<std::string, TReasonGroup> &Groups, TLocalMs Time, std::string_view Text)
{
    std::string Key = ReasonKey(Text);
    auto Found = Groups.find(Key);
    if (Found == Groups.end()) {
        if (Groups.size() >= MaxReasonsKept)
            Key = "(other texts)";
        Found = Groups.try_emplace(Key).first;
        // try_emplace may have found an "(other texts)" group made earlier, which must keep its
        // example; a count of 0 marks a new one.
        if (Found->second.Count == 0) {
            Found->second.Example = std::string(Text.substr(0, MaxKeyBytes));
            Found->second.First = Time;
        }
    }
    TReasonGroup &G = Found->second;
    if (Time < G.First) {
        G.First = Time;
        G.Example = std::string(Text.substr(0, MaxKeyBytes));
    }
    G.Last = std::max(G.Last, Time);
    ++G.Count;
}

void TLogParser::Outcome(TLocalMs Time, TOutcome Kind, int32_t Node, int64_t Rows, int64_t Elapsed)
{
    // The request is settled even when Time lies outside the period; left pending, its node would
    // be charged with a later failure.
    FState.PendingNode = INT32_MIN;
    TCounts *C = Counts(Time);
    if (C == nullptr)
        return;
    ++C->Outcomes[static_cast<std::size_t>(Kind)];
    C->Rows += Rows;
    if (Kind == TOutcome::Answered) {
        // Counts has just set FCachedInterval to this line's interval. Both values are kept so
        // that Message can take the answer back when its reply could not be built.
        FState.LastAnsweredInterval = FCachedInterval;
        FState.LastAnsweredRows = Rows;
    }
    if (Node == INT32_MIN)
        return;
    auto Found = FHost.Nodes.find(Node);
    if (Found == FHost.Nodes.end()) {
        if (FHost.Nodes.size() >= MaxNodesKept) {
            // Counts requests, not nodes: each further request for a node that is not kept adds
            // one.
            ++FHost.NodesDropped;
            return;
        }
        Found = FHost.Nodes.try_emplace(Node).first;
    }
    TNodeFigures &N = Found->second;
    ++N.Requests;
    N.Echoed += Kind == TOutcome::Answered ? 0 : 1;
    N.Rows += Rows;
    // Callers pass -1 when they have no time for the request itself, so such requests stay out of
    // the node's latency.
    if (Elapsed >= 0) {
        N.LatencySum += Elapsed;
        ++N.LatencyCount;
        N.LatencyMax = std::max(N.LatencyMax, static_cast<uint32_t>(std::min<int64_t>(Elapsed, UINT32_MAX)));
    }
}

// Chooses by the first letter, then compares with the fixed texts that begin with it. A text that
// is known leaves by return; one that is not breaks out to the problem report at the end.
void TLogParser::Message(TLocalMs Time, std::string_view Text)
{
    // Off by default; only texts that may run on over further lines turn it on again.
    FState.Continuable = false;
    if (Text.empty()) {
        Problem("line of an unknown form", Text);
        return;
    }
    switch (Text[0]) {
    case '<': {
        const std::size_t Close = Text.find("> ");
        int64_t Elapsed = 0;
        std::size_t Begin = 1;
        // The number may be padded: "<   12> DBClose:: ..." gives Elapsed 12. Begin cannot pass
        // Close, as '>' is no space.
        while (Begin < Text.size() && Text[Begin] == ' ')
            ++Begin;
        if (Close == std::string_view::npos || Close > 24 || !WholeInt(Text.substr(Begin, Close - Begin), Elapsed) ||
            Elapsed < 0)
            break;
        ElapsedLine(Time, Elapsed, Text.substr(Close + 2), Text);
        return;
    }
    case 'M':
        if (Starts(Text, SMsg)) {
            if (TCounts *C = Counts(Time))
                ++C->Commands;
            // Kept for lines that name no node themselves, such as a failed connection.
            FState.PendingNode = RequestNode(Text.substr(SMsg.size()));
            return;
        }
        if (Starts(Text, SMessageFailed)) {
            FState.Continuable = true;
            return;
        }
        break;
    case 'I':
        if (Starts(Text, SInitPlugin)) {
            if (TCounts *C = Counts(Time))
                ++C->Starts;
            Event(Time, Time, TEventKind::Start);
            return;
        }
        break;
    case 'G':
        if (Text == SGetName)
            return;
        break;
    case 'F':
        if (Text == SFinalize)
            return;
        break;
    case 'P':
        if (Text == SPanic)
            return;
        break;
    case 'K':
        if (Starts(Text, SManager)) {
            const std::string_view Rest = Text.substr(SManager.size());
            if (Rest == SManagerInitializing || Rest == SManagerInitialized || Rest == SManagerFinalizing)
                return;
            if (Rest == SManagerFinalized) {
                if (TCounts *C = Counts(Time))
                    ++C->Stops;
                Event(Time, Time, TEventKind::Stop);
                return;
            }
            if (Starts(Rest, SManagerNotInitialized)) {
                FState.Continuable = true;
                Event(Time, Time, TEventKind::StartFailed, 0,
                      FirstLine(Rest.substr(SManagerNotInitialized.size())));
                return;
            }
        }
        break;
    case 'u':
        if (Starts(Text, SUnknownMsg))
            return;
        break;
    case 'R': {
        int64_t Bytes = 0;
        if (Starts(Text, SReplyNotBuilt) && Ends(Text, SReplyNotBuiltEnd) &&
            WholeInt(Text.substr(SReplyNotBuilt.size(), Text.size() - SReplyNotBuilt.size() - SReplyNotBuiltEnd.size()),
                     Bytes)) {
            // The answer counted at its task-list line was not sent: the
            // request went back as it came.
            if (TCounts *C = Counts(Time)) {
                TCounts *Answered = C;
                // The answer may lie in an earlier interval than this line. Asking for that
                // interval can add an entry to the map and bypasses the cache, so the cache is
                // dropped and C fetched anew.
                if (FState.LastAnsweredInterval != INT64_MIN) {
                    Answered = &FHost.Intervals[FState.LastAnsweredInterval];
                    FCachedInterval = INT64_MIN;
                    C = Counts(Time);
                }
                --Answered->Outcomes[static_cast<std::size_t>(TOutcome::Answered)];
                Answered->Rows -= FState.LastAnsweredRows;
                ++C->Outcomes[static_cast<std::size_t>(TOutcome::NoMemory)];
            }
            FState.LastAnsweredInterval = INT64_MIN;
            FState.LastAnsweredRows = 0;
            return;
        }
        if (Starts(Text, SRequestNotRead) && Ends(Text, SRequestNotReadEnd)) {
            Outcome(Time, TOutcome::NoMemory, FState.PendingNode, 0, -1);
            return;
        }
        if (Starts(Text, SReplyTooLong) && Ends(Text, SReplyTooLongEnd))
            return;
        // "ReadSettings:: OK" begins with R too and is matched in the default case.
        [[fallthrough]];
    }
    default:
        for (const std::string_view Known : SSettingsLines)
            if (Text == Known)
                return;
        break;
    }
    Problem("line of an unknown form", Text);
}

void TLogParser::ElapsedLine(TLocalMs Time, int64_t Elapsed, std::string_view Rest, std::string_view Whole)
{
    if (Starts(Rest, STaskList)) {
        TaskListLine(Time, Elapsed, Rest.substr(STaskList.size()), Whole);
        return;
    }
    if (Starts(Rest, SOpen)) {
        Rest = Rest.substr(SOpen.size());
        if (Starts(Rest, SConnecting)) {
            Event(Time, Time, TEventKind::Connecting);
            return;
        }
        if (Rest == SConnected) {
            if (TCounts *C = Counts(Time))
                ++C->Connects;
            Event(Time, Time, TEventKind::Connected, Elapsed);
            return;
        }
        if (Starts(Rest, SCannotConnect)) {
            FState.Continuable = true;
            OpenFailed(Time, Elapsed, Rest.substr(SCannotConnect.size()));
            return;
        }
    } else if (Starts(Rest, SClose)) {
        Rest = Rest.substr(SClose.size());
        if (Rest == SDisconnected) {
            Event(Time, Time, TEventKind::Disconnected);
            return;
        }
        if (Starts(Rest, SCannotDisconnect)) {
            FState.Continuable = true;
            Event(Time, Time, TEventKind::Disconnected);
            return;
        }
    }
    Problem("line of an unknown form", Whole);
}

void TLogParser::TaskListLine(TLocalMs Time, int64_t Elapsed, std::string_view Rest, std::string_view Whole)
{
    // "<node>):: Count=<n>" or "<node>):: FAIL: <why>"
    int64_t Node = 0;
    std::size_t Used = 0;
    // The range is tested before the cast to 32 bits, and Used before Rest[Used] is read. For
    // "1200):: Count=3" Node is 1200 and Used 4, and Rest goes on with ":: Count=3".
    if (!TakeInt(Rest, Node, Used) || Node < INT32_MIN || Node > INT32_MAX || Used >= Rest.size() ||
        Rest[Used] != ')') {
        Problem("line of an unknown form", Whole);
        return;
    }
    Rest = Rest.substr(Used + 1);
    const auto Node32 = static_cast<int32_t>(Node);
    const auto Ms = static_cast<uint32_t>(std::min<int64_t>(Elapsed, UINT32_MAX));
    if (Starts(Rest, SCount)) {
        int64_t Rows = 0;
        if (!WholeInt(Rest.substr(SCount.size()), Rows) || Rows < 0) {
            Problem("line of an unknown form", Whole);
            return;
        }
        if (TCounts *C = Counts(Time))
            C->Latency.Add(Ms);
        // No rows for node -1 counts as a request without a node; no rows for another node is an
        // empty list.
        const TOutcome Kind = Rows > 0 ? TOutcome::Answered : Node32 == -1 ? TOutcome::NoNode : TOutcome::Empty;
        Outcome(Time, Kind, Node32, Rows, Elapsed);
        // An empty list is recorded as well, since the database has answered.
        Event(Time, Time, TEventKind::Worked);
        return;
    }
    if (!Starts(Rest, SFail)) {
        Problem("line of an unknown form", Whole);
        return;
    }
    FState.Continuable = true;
    const std::string_view Why = Rest.substr(SFail.size());
    if (TCounts *C = Counts(Time))
        C->Latency.Add(Ms);
    if (Starts(Why, SDidNotAnswer)) {
        // A call past its deadline, cancelled (the connection kept) or
        // abandoned (dropped, and failing fast begins).
        const std::string Phase(DeadlinePhase(Why));
        if (InPeriod(Time))
            ++FHost.DeadlinePhases[Phase];
        Outcome(Time, TOutcome::Deadline, Node32, 0, Elapsed);
        // Elapsed runs up to the line's time: a line at 10:00:05.000 with 5000 ms gives a stall
        // from 10:00:00.000 on.
        Event(Time - Elapsed, Time, TEventKind::Stalled, 0, Phase);
        int64_t Window = 0;
        // Searches the whole text and not its first line, since the announcement stands at the
        // very end, behind any escaped line breaks.
        if (FailFastLength(Why, SNextFailFast, Window)) {
            if (TCounts *C = Counts(Time))
                ++C->FailFastWindows;
            Event(Time, Time + Window, TEventKind::FailFast, Window, FirstLine(Why));
        } else {
            Event(Time, Time, TEventKind::QueryFailed, 0, FirstLine(Why));
        }
        return;
    }
    if (Starts(Why, SCancelled)) {
        // A cancelled call counts as an outcome of the request only; it adds no event and no
        // failure group.
        Outcome(Time, TOutcome::Cancelled, Node32, 0, Elapsed);
        return;
    }
    const std::string_view First = FirstLine(Why);
    if (InPeriod(Time))
        Group(FHost.QueryFailures, Time, First);
    Outcome(Time, TOutcome::QueryFailed, Node32, 0, Elapsed);
    Event(Time, Time, TEventKind::QueryFailed, 0, First);
}

void TLogParser::OpenFailed(TLocalMs Time, int64_t Elapsed, std::string_view Reason)
{
    // The line of a failed connection names no node, so the one from the last request line is
    // used, or INT32_MIN when none is pending.
    const int32_t Node = FState.PendingNode;
    int64_t Window = 0;
    // Tested first and left at once, so that neither a failed attempt nor an event is counted for
    // a connection that was not tried.
    if (FailFastLength(Reason, SStillFailFast, Window)) {
        // Not tried: inside the window that an earlier failure began.
        Outcome(Time, TOutcome::FailFast, Node, 0, -1);
        return;
    }
    if (TCounts *C = Counts(Time))
        ++C->AttemptsFailed;
    const std::string_view First = FirstLine(Reason);
    if (InPeriod(Time))
        Group(FHost.AttemptFailures, Time, First);
    if (FailFastLength(Reason, SNextFailFast, Window)) {
        // The attempt, or the test of the connection, passed its deadline.
        std::string Phase = Starts(Reason, SDidNotAnswer) ? std::string(DeadlinePhase(Reason)) : "attach";
        if (InPeriod(Time))
            ++FHost.DeadlinePhases[Phase];
        Outcome(Time, TOutcome::Deadline, Node, 0, -1);
        // One failure gives three events: the stall and the failed attempt, both ending at Time,
        // and the window from Time to Time + Window.
        Event(Time - Elapsed, Time, TEventKind::Stalled, 0, Phase);
        Event(Time - Elapsed, Time, TEventKind::AttemptFailed, 0, First);
        if (TCounts *C = Counts(Time))
            ++C->FailFastWindows;
        Event(Time, Time + Window, TEventKind::FailFast, Window, First);
        return;
    }
    // The database was away from the attempt's start on.
    Outcome(Time, TOutcome::NoConnection, Node, 0, -1);
    Event(Time - Elapsed, Time, TEventKind::AttemptFailed, 0, First);
}

} // namespace kelm::report
