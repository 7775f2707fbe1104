// Which client library the module loads. This program is built into two
// folders of its own, each with what the standard search can find there:
// client-gds32 holds a gds32.dll (the tests' bridge under the name that
// Firebird's installer offers to programs made for the InterBase client)
// and no fbclient.dll; client-none holds neither. CTest runs the test that
// fits each folder.
#include "WinTestModule.h"

namespace {

using namespace kelm::wintest;

class ClientLibrary : public ::testing::Test {
protected:
    void SetUp() override { FFolder = NewRunFolder(); }
    void TearDown() override
    {
        if (!HasFailure())
            RemoveFolder(FFolder);
    }

    std::string FFolder;
};

TEST_F(ClientLibrary, LoadsGds32WhenNoFbclientIsFound)
{
    TModuleCopy Module(FFolder);
    WriteFile(Module.IniFile(), SettingsFor(Env("KELM_TEST_DEMO_DB")));
    Module.Load();
    TReplies Replies;
    Module.Start(Replies);
    const std::string Marker = MarkerText(UniqueTag());
    Module.Send(7, KELM_COMMAND_SETUP_REQUEST, "Node=18");
    Module.Send(7, KELM_COMMAND_SETUP_REQUEST, Marker);
    const std::vector<TReply> Got = Replies.RepliesBefore(MarkerReply(Marker));
    ASSERT_EQ(Got.size(), 1u);
    EXPECT_EQ(Got[0].Text, "\x01Node=18,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001");

    EXPECT_NE(GetModuleHandleA("gds32.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleA("fbclient.dll"), nullptr);
}

TEST_F(ClientLibrary, NamesBothLibrariesWhenNeitherIsFound)
{
    TModuleCopy Module(FFolder);
    Module.Load();
    TReplies Replies;
    const std::string Tag = UniqueTag();
    SYSTEMTIME From{};
    GetLocalTime(&From);
    Module.Start(Replies);
    // Without an instance a command is refused with a line of its own.
    Module.Send(1, KELM_COMMAND_IGNORED, "Tag=" + Tag);
    Module.Unload();

    SYSTEMTIME To{};
    GetLocalTime(&To);
    const std::string Log = LogText(From, To);
    const std::string Expected = "KELMSetupManager not initialized: Cannot load the database client library. "
                                 "Unable to load library \"fbclient.dll\": ";
    const size_t Line = Log.rfind(Expected);
    ASSERT_NE(Line, std::string::npos) << Log;
    const std::string Rest = Log.substr(Line, Log.find("\r\n", Line) - Line);
    EXPECT_NE(Rest.find("(126) Unable to load library \"gds32.dll\": "), std::string::npos) << Rest;
    EXPECT_NE(Log.find("PLUGIN PANIC: Plugin is not initialized!", Line), std::string::npos);
}

} // namespace
