// Shell command lines run by tests, and what they print.
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace kelm::test {

struct TShellRun {
    int ExitCode;       // -1 when the shell ended by a signal or could not run
    std::string Output; // standard output and standard error
};

// Runs Command through /bin/sh with its standard error sent to its output.
TShellRun RunShell(const std::string &Command);

// Text in single quotes for a POSIX shell, whatever it holds.
std::string ShellQuote(const std::string &Text);

// The names of the symbols that the shared library Library defines in its
// dynamic symbol table ("nm -D --defined-only"), only those of a type letter
// in Types when Types is not empty. Throws std::runtime_error with nm's
// output when nm fails.
std::set<std::string> DefinedDynamicSymbols(const std::string &Library, std::string_view Types = {});

} // namespace kelm::test
