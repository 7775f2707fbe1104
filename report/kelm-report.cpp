// kelm-report: reads the module's log files and writes one report: a page
// (--html), JSON (--json) and a summary on standard output.
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "LogInputs.h"
#include "ReportOutputs.h"
#include "ReportState.h"
#include "platform/Terminal.h"

using namespace kelm::report;

namespace {

constexpr int ExitUsage = 1;
// Also the status when the page or the JSON file cannot be written and when an exception ends the
// run, so 2 does not by itself mean that input was skipped.
constexpr int ExitInputProblems = 2;

const char *const Help = R"(Usage: kelm-report [OPTION]... PATH...

Reads the KELMSetup module's log files and reports how its setup requests
went: how many were answered, how many were echoed and why, how slow the
database was and when, and when the database was away and for how long.

PATH is a log file or a folder, searched recursively for the module's
hourly files (Logs/YYYY_MM_DD/HH_<module file name>.log, from Linux and
Windows builds alike, under any module file name) and for files ending in
.log that a log server (rsyslog, RSYSLOG_SyslogProtocol23Format) stored. Each
folder given is one host, named by the folder (by the folder above it when
it is named Logs); a log server's lines go to the host their HOSTNAME
names. The date of a module file comes from its folder, the time of day
from each line.

Options:
  --html FILE        write the report as one self-contained HTML page
  --json FILE        write every figure of the report as JSON
  --since TIME       report from TIME on (YYYY-MM-DD[ HH:MM[:SS[.ZZZ]]], local time)
  --until TIME       report up to TIME (not included)
  --name PATH=NAME   call the host of folder PATH (as given), or a log
                     server's host name, NAME; may be repeated
  --state FILE       keep what was read in FILE: the next run with the same
                     FILE reads only what is new in the files (a file that
                     grew is read from where the last run stopped) and
                     reports the figures of everything read
  --threads N        read with N threads (default: one per core, at most
                     one per file)
  --quiet            no summary on standard output
  --help             this text

Shown per host and for all hosts, in 5-minute and hourly steps: setup
requests by outcome (answered with rows; echoed: no entries, the query
failed, no connection, not tried inside a fail-fast window, a call past its
deadline by phase, cancelled, out of memory, no node in the request); rows
sent back; the database latency of the task-list queries (p50, p90, p99,
max, exact to the millisecond); every connection made, lost or failed and
every fail-fast window, and the periods the database was away; the
module's starts and stops and the lines from the log server; the call nodes
asked most, the slowest and those with the most echoes; and what could not
be read, with counts and the first examples.

Exit status: 0 when every input was read, 1 for a usage error, 2 when some
input could not be read or understood (the report is still written and
says what). A last line still being written is not counted yet and does not
make the status 2. A long run shows its progress on standard error when
that is a terminal.
)";

int Usage(const std::string &Why)
{
    std::fprintf(stderr, "kelm-report: %s\nTry 'kelm-report --help'.\n", Why.c_str());
    return ExitUsage;
}

// On false, a partly written file may remain at Path.
bool WriteFile(const std::string &Path, const TReportView &View, void (*Writer)(std::ostream &, const TReportView &))
{
    // Binary mode keeps the line ends as Writer sends them, on Windows too; trunc drops an earlier
    // report of the same name.
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    if (!Out)
        return false;
    Writer(Out, View);
    // Buffered bytes may reach the disk only here, so a full disk may show only after the flush;
    // testing Out before it could report success too early.
    Out.flush();
    return static_cast<bool>(Out);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> Paths;
    std::map<std::string, std::string> Names;
    std::string HtmlPath, JsonPath, StatePath;
    TReadOptions Options;
    bool Quiet = false;
    for (int I = 1; I < argc; ++I) {
        const std::string Arg = argv[I];
        const auto Value = [&](std::string &Into) {
            if (I + 1 >= argc)
                return false;
            Into = argv[++I];
            return true;
        };
        std::string V;
        if (Arg == "--help" || Arg == "-h") {
            std::fputs(Help, stdout);
            return 0;
        } else if (Arg == "--html") {
            if (!Value(HtmlPath))
                return Usage("--html needs a file");
        } else if (Arg == "--json") {
            if (!Value(JsonPath))
                return Usage("--json needs a file");
        } else if (Arg == "--state") {
            if (!Value(StatePath))
                return Usage("--state needs a file");
        } else if (Arg == "--since" || Arg == "--until") {
            if (!Value(V))
                return Usage(Arg + " needs a time");
            TLocalMs T = 0;
            if (!kelm::report::ParseLocalTime(V, T))
                return Usage("not a time: " + V);
            (Arg == "--since" ? Options.Since : Options.Until) = T;
        } else if (Arg == "--name") {
            if (!Value(V))
                return Usage("--name needs PATH=NAME");
            // Split at the last equals sign, so PATH may hold one and NAME may not: "logs/a=b=web"
            // calls the folder "logs/a=b" "web".
            const std::size_t Eq = V.rfind('=');
            if (Eq == std::string::npos || Eq == 0 || Eq + 1 == V.size())
                return Usage("--name needs PATH=NAME: " + V);
            Names[V.substr(0, Eq)] = V.substr(Eq + 1);
        } else if (Arg == "--threads") {
            if (!Value(V))
                return Usage("--threads needs a number");
            char *End = nullptr;
            const unsigned long N = std::strtoul(V.c_str(), &End, 10);
            // Refuses text without digits, anything after the digits as in "4x", and zero. A
            // number too large for strtoul comes back as its maximum and "-1" wraps to it, so the
            // upper bound catches both and the cast below loses nothing.
            if (End == V.c_str() || *End != '\0' || N == 0 || N > 1024)
                return Usage("not a number of threads: " + V);
            Options.Threads = static_cast<unsigned>(N);
        } else if (Arg == "--quiet") {
            Quiet = true;
        } else if (Arg.size() > 1 && Arg[0] == '-') {
            // A lone "-" is too short for this branch and is taken as a path.
            return Usage("unknown option " + Arg);
        } else {
            Paths.push_back(Arg);
        }
    }
    if (Paths.empty())
        return Usage("no log file or folder given");
    // The end is exclusive, so equal times would leave nothing to report.
    if (Options.Since >= Options.Until)
        return Usage("--since is not before --until");

    try {
        TReportData Data;
        std::map<std::string, TFilePlace> Places;
        if (!StatePath.empty()) {
            std::string Why;
            TStateSettings Settings{Options.Since, Options.Until};
            // Must come before the reading, which is handed the figures and places loaded here. A
            // state file that cannot be used ends the run with status 1 before any input is read.
            if (!LoadState(StatePath, Settings, Data, Places, Why))
                return Usage("cannot use the state file " + StatePath + ": " + Why);
        }
        int64_t Unreadable = 0;
        TProblems FindProblems;
        const std::vector<TInput> Inputs = FindInputs(Paths, Names, FindProblems, Unreadable);
        // Merged and added rather than assigned, because Data may already hold what the state file
        // kept.
        Data.Problems.Merge(FindProblems);
        Data.FilesFailed += Unreadable;
        // Progress for a person watching a long run: on a terminal, from
        // 256 MiB to read on.
        bool Shown = false;
        if (kelm::StderrIsTerminal())
            Options.Progress = [&Shown](uint64_t Done, uint64_t Total) {
                if (Total < (uint64_t{256} << 20))
                    return;
                // The carriage return makes each report overwrite the one before. Shifting by 20
                // rounds bytes down to whole MiB: 300,000,000 bytes show as 286.
                std::fprintf(stderr, "\rkelm-report: %llu of %llu MiB read", static_cast<unsigned long long>(Done >> 20),
                             static_cast<unsigned long long>(Total >> 20));
                Shown = true;
            };
        ReadInputs(Inputs, Names, Options, Places, Data);
        // Ends the progress line, so that later messages do not run on from it.
        if (Shown)
            std::fputs("\n", stderr);
        if (!StatePath.empty()) {
            std::string Why;
            // Saved before the view is made, so that a failure noted in Data.Problems can still
            // reach the report; the reports are written all the same.
            if (!SaveState(StatePath, TStateSettings{Options.Since, Options.Until}, Data, Places, Why)) {
                std::fprintf(stderr, "kelm-report: cannot write the state file %s: %s\n", StatePath.c_str(), Why.c_str());
                Data.Problems.Add("state file not written", StatePath + ": " + Why);
            }
        }
        const TReportView View = MakeView(Data, Options.Since, Options.Until);
        int Status = 0;
        // The kind is compared by its exact text: rewording it where it is added, but not here,
        // would give status 2 for a log that is merely still being written.
        for (const auto &[Kind, Problem] : View.Problems.Kinds)
            if (Kind != "last line cut short (not counted)")
                Status = ExitInputProblems;
        // A failure here only sets the status; the JSON file and the summary are still written.
        if (!HtmlPath.empty() && !WriteFile(HtmlPath, View, &WriteHtml)) {
            std::fprintf(stderr, "kelm-report: cannot write %s\n", HtmlPath.c_str());
            Status = ExitInputProblems;
        }
        if (!JsonPath.empty() && !WriteFile(JsonPath, View, &WriteJson)) {
            std::fprintf(stderr, "kelm-report: cannot write %s\n", JsonPath.c_str());
            Status = ExitInputProblems;
        }
        if (!Quiet) {
            WriteSummary(std::cout, View);
            std::cout.flush();
        }
        return Status;
    } catch (const std::exception &E) {
        // Covers everything from loading the state file on; the options are parsed outside this
        // try.
        std::fprintf(stderr, "kelm-report: %s\n", E.what());
        return ExitInputProblems;
    }
}
