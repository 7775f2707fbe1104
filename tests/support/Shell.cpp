/*
 * Runs command lines through popen and returns their output and exit code; DefinedDynamicSymbols
 * builds on this to parse what nm prints for a quoted library path.
 */
#include "support/Shell.h"

#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace kelm::test {

TShellRun RunShell(const std::string &Command)
{
    FILE *Pipe = popen((Command + " 2>&1").c_str(), "r");
    if (Pipe == nullptr)
        return {-1, "popen failed"};
    std::string Output;
    char Buffer[4096];
    std::size_t Read;
    // Reads to the end of the output before pclose, so that a command with much to print is not
    // left blocked on a full pipe.
    while ((Read = std::fread(Buffer, 1, sizeof Buffer, Pipe)) > 0)
        Output.append(Buffer, Read);
    const int Status = pclose(Pipe);
    return {WIFEXITED(Status) ? WEXITSTATUS(Status) : -1, Output};
}

std::string ShellQuote(const std::string &Text)
{
    std::string Result = "'";
    for (char C : Text) {
        // A quote cannot stand inside single quotes, so the string is closed, an escaped quote
        // added and the string reopened: it's becomes 'it'\''s'.
        if (C == '\'')
            Result += "'\\''";
        else
            Result.push_back(C);
    }
    return Result + "'";
}

std::set<std::string> DefinedDynamicSymbols(const std::string &Library, std::string_view Types)
{
    const TShellRun Run = RunShell("nm -D --defined-only " + ShellQuote(Library));
    if (Run.ExitCode != 0)
        throw std::runtime_error("nm -D failed for " + Library + ":\n" + Run.Output);
    std::set<std::string> Names;
    std::istringstream Lines(Run.Output);
    std::string Line;
    while (std::getline(Lines, Line)) {
        // "ADDRESS TYPE NAME"
        std::istringstream Fields(Line);
        std::string Address;
        char Type = 0;
        std::string Name;
        // Lines without all three fields are skipped.
        if (Fields >> Address >> Type >> Name && (Types.empty() || Types.find(Type) != std::string_view::npos))
            Names.insert(Name);
    }
    return Names;
}

} // namespace kelm::test
