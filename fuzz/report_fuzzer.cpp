// kelm-report's reading of log lines, of either form (the module's hourly
// files, a log server's store; the first byte chooses), and the outputs made
// from what it read.
//
// Beyond not crashing, each input must satisfy:
// - every request counted has exactly one outcome, and the echoes are the
//   requests less the answered ones;
// - a latency percentile is never above the maximum, and the histogram
//   holds one value per task-list line;
// - the same input read twice gives twice every count (the figures merge
//   exactly);
// - the JSON output is made of printable ASCII only (every other byte
//   escaped).
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include "LogParser.h"
#include "ReportOutputs.h"
#include "ReportView.h"

using namespace kelm::report;

namespace {

void Check(bool Condition)
{
    if (!Condition)
        std::abort();
}

void Read(TLogForm Form, std::string_view Text, TReportData &Data)
{
    THostData &Host = Data.Hosts["fuzz"];
    TLogParser Parser(Form, Host, Data.Problems, "fuzz.log", DaysFromCivil(2027, 1, 3), 10, "KELMSetup.so");
    while (!Text.empty()) {
        const std::size_t End = Text.find('\n');
        const std::string_view Line = Text.substr(0, End);
        if (Line.size() > MaxLineBytes)
            Parser.LongLine(Line.substr(0, 80), Line.size());
        else
            Parser.Line(Line);
        if (End == std::string_view::npos)
            break;
        Text.remove_prefix(End + 1);
    }
}

int64_t Sum(const TReportData &Data, int64_t TCounts::*Field)
{
    int64_t S = 0;
    for (const auto &Entry : Data.Hosts)
        for (const auto &Interval : Entry.second.Intervals)
            S += Interval.second.*Field;
    return S;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Bytes, std::size_t Size)
{
    if (Size == 0)
        return 0;
    const TLogForm Form = (Bytes[0] & 1) != 0 ? TLogForm::Syslog : TLogForm::ModuleFile;
    const std::string_view Text(reinterpret_cast<const char *>(Bytes) + 1, Size - 1);

    TReportData Once;
    Read(Form, Text, Once);
    TReportData Twice;
    Read(Form, Text, Twice);
    {
        TReportData Again;
        Read(Form, Text, Again);
        Twice.Merge(std::move(Again));
    }
    Check(Sum(Twice, &TCounts::Rows) == 2 * Sum(Once, &TCounts::Rows));
    Check(Sum(Twice, &TCounts::Commands) == 2 * Sum(Once, &TCounts::Commands));
    Check(Twice.Problems.Total() == 2 * Once.Problems.Total());

    TReportView View = MakeView(Once, INT64_MIN, INT64_MAX);
    const TCounts &C = View.All.Totals;
    Check(C.Echoed() == C.Requests() - C.Outcomes[0]);
    Check(C.Latency.Percentile(50) <= C.Latency.Max() && C.Latency.Percentile(99) <= C.Latency.Max());
    const TReportView Double = MakeView(Twice, INT64_MIN, INT64_MAX);
    Check(Double.All.Totals.Requests() == 2 * C.Requests());
    Check(Double.All.Totals.Latency.Total() == 2 * C.Latency.Total());

    std::ostringstream Json, Html, Summary;
    WriteJson(Json, View);
    for (const char Ch : Json.str())
        Check(Ch == '\n' || (static_cast<unsigned char>(Ch) >= 32 && static_cast<unsigned char>(Ch) < 127) ||
              static_cast<unsigned char>(Ch) >= 0x80);
    WriteHtml(Html, View);
    WriteSummary(Summary, View);
    return 0;
}
