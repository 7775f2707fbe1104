// Checking what a module log wrote, and the module log of a test program
// itself (the program is then host and module at once).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ModuleLogs.h"

namespace kelm::test {

// Line is "<", the elapsed milliseconds right-aligned in eight characters
// (wider when needed), "> " and Rest (or, with Prefix, text beginning with Rest).
::testing::AssertionResult IsElapsedLine(const std::string &Line, const std::string &Rest, bool Prefix = false);

// The module log of the running test program for the life of the object:
// its files are removed at the start and at the end, the log is made at the
// start (unless the test makes it itself) and freed at the end.
class TProgramLog {
public:
    enum TStart { Created, NotCreated };
    explicit TProgramLog(TStart Start = Created);
    ~TProgramLog();
    TProgramLog(const TProgramLog &) = delete;
    TProgramLog &operator=(const TProgramLog &) = delete;

    // What the log's files hold: their messages (time stamps removed), their bytes.
    static std::vector<std::string> Messages();
    static std::string Bytes();
    static void RemoveFiles();
};

} // namespace kelm::test
