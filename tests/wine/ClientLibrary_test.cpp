// Which client library the module loads. This program is built into two
// folders of its own, each with what the standard search can find there:
// client-gds32 holds a gds32.dll (the tests' bridge under the name that
// Firebird's installer offers to programs made for the InterBase client)
// and no fbclient.dll; client-none holds neither. CTest runs the test that
// fits each folder.
#include <windows.h>

#include <gtest/gtest.h>

#include "WithFbServer.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;

TEST(ClientLibrary, LoadsGds32WhenNoFbclientIsFound)
{
    TTestModule Module;
    Module.WriteSettings(SettingsFor(Env("KELM_TEST_DEMO_DB")));
    Module.Start();
    Module.Send(7, Request("Node=18"));
    const std::vector<TReply> Got = Module.RepliesBeforeMarker(7);
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Text, "\x01Node=18,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001");

    EXPECT_NE(GetModuleHandleA("gds32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("fbclient.dll"), nullptr);
}

TEST(ClientLibrary, NamesBothLibrariesWhenNeitherIsFound)
{
    TTestModule Module;
    Module.Start();
    // Without an instance a command is refused with a line of its own.
    Module.Send(1, CommandBuffer(KELM_COMMAND_IGNORED, "Tag=" + UniqueTag()));
    Module.Unload();

    const std::string Log = Module.LogBytes();
    const std::string Expected = "KELMSetupManager not initialized: Cannot load the database client library. "
                                 "Unable to load library \"fbclient.dll\": ";
    const size_t Line = Log.rfind(Expected);
    ASSERT_NE(Line, std::string::npos) << Log;
    const std::string Rest = Log.substr(Line, Log.find("\r\n", Line) - Line);
    EXPECT_NE(Rest.find("(126) Unable to load library \"gds32.dll\": "), std::string::npos) << Rest;
    EXPECT_NE(Log.find("PLUGIN PANIC: Plugin is not initialized!", Line), std::string::npos);
}

} // namespace
