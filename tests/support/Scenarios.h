// What the scenarios written once for every system (tests/Load_test.cpp,
// tests/ServerRestart_test.cpp) ask of the system they run on. On Linux
// (Scenarios_posix.cpp) the server is one of the test program's own, which
// it kills and starts itself; under Wine (tests/wine/Scenarios_win32.cpp) it
// is the server that with-fbserver.sh started on the Linux side, killed and
// started through its control folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/TestData.h"
#include "support/TestModule.h"

namespace kelm::test {

// The Firebird server of a scenario.
class TScenarioServer {
public:
    virtual ~TScenarioServer() = default;
    // The "[DB]" section for a database on the server that holds the demo
    // rows (examples/kelm-demo.sql), for the copy of the module Module.
    virtual TDBSection DemoDatabase(const TTestModule &Module) = 0;
    // Ends the server at once, as a crash would; succeeds once it is gone.
    virtual ::testing::AssertionResult Kill() = 0;
    // Starts it again on the same port; succeeds once it takes connections.
    virtual ::testing::AssertionResult Start() = 0;
};

// The server of this test program: made and started at the first call,
// which must come from the main thread.
TScenarioServer &ScenarioServer();

// How many host threads the load scenario runs, and how many commands each
// sends unless KELM_LOAD_COMMANDS gives another number.
struct TLoadShape {
    int HostThreads;
    int CommandsPerThread;
};
TLoadShape LoadShape();

// The demo database that the load scenario's copy Module answers from, and
// in Where a line for its figures that says where it lies.
TDBSection LoadDatabase(const TTestModule &Module, std::string &Where);

} // namespace kelm::test
