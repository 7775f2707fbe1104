// kelm-host run as a program against the built module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/FbTestServer.h"
#include "support/ModuleLogs.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using kelm::test::RunShell;
using kelm::test::SettingsText;
using kelm::test::ShellQuote;
using kelm::test::TTempDir;
using TRun = kelm::test::TShellRun;

namespace {

// Runs Host with Arguments (a shell text), Input on its standard input.
TRun RunHost(const std::string &Host, const std::string &Arguments, const std::string &Input = "")
{
    // Without input the host reads end of file at once from /dev/null. With input, printf '%s'
    // passes backslashes and percent signs through unchanged, and the pipeline's exit code is that
    // of its last command, the host. Arguments goes in unquoted so that it can hold several words;
    // the caller quotes what needs it.
    return RunShell((Input.empty() ? std::string("</dev/null ") : "printf '%s' " + ShellQuote(Input) + " | ") + Host +
                    " " + Arguments);
}

// The built host and module copied into a folder of their own, with the
// module's settings file; the module's log goes to Logs/ there.
class KelmHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy_file(KELM_HOST_PATH, Host());
        fs::copy_file(KELM_MODULE_PATH, Module());
        // No test creates this file, so requests come back as plain echoes unless a test writes
        // other settings before it starts the host.
        WriteSettings(Dir / "missing.fdb");
    }
    TRun RunHost(const std::string &Arguments, const std::string &Input = "") const
    {
        // The leading :: is needed: inside the class, this member's name hides the free function
        // of the same name.
        return ::RunHost(Host(), Arguments, Input);
    }
    std::string Host() const { return Dir / "kelm-host"; }
    void WriteSettings(const std::string &DBFile)
    {
        kelm::test::WriteFile(Dir / "KELMSetup.ini", SettingsText({.DBFile = DBFile, .DBLang = ""}));
    }
    std::string Module() const { return Dir / "KELMSetup.so"; }

    TTempDir Dir;
};

TEST_F(KelmHost, HelpExplainsTheProgram)
{
    const TRun Result = RunHost("--help");
    EXPECT_EQ(Result.ExitCode, 0);
    EXPECT_NE(Result.Output.find("Usage: kelm-host [options] MODULE [REQUEST...]"), std::string::npos);
    EXPECT_NE(Result.Output.find("--type N"), std::string::npos);
}

TEST_F(KelmHost, BadUseAndUnloadableModulesFailClearly)
{
    struct Case {
        std::string Arguments;
        int ExitCode;
        std::string Message;
    };
    // Exit code 2 stands for bad use, 3 for a module that cannot be used. 256 is one more than a
    // type byte can hold, and \x4 has one hexadecimal digit where two are needed. The maths
    // library does load, so it gets past that step and fails at the entry point.
    const Case Cases[] = {
        {"", 2, "Usage:"},
        {"--type 256 " + Module(), 2, "--type needs a number"},
        {"--bogus " + Module(), 2, "unknown option --bogus"},
        {Module() + " " + ShellQuote("Node=\\x4"), 2, "malformed escape"},
        {Dir / "absent.so", 3, "cannot load module"},
        {"/lib/x86_64-linux-gnu/libm.so.6", 3, "lacks the entry point Init_Plugin"},
    };
    for (const Case &C : Cases) {
        const TRun Result = RunHost(C.Arguments);
        EXPECT_EQ(Result.ExitCode, C.ExitCode) << C.Arguments << "\n" << Result.Output;
        EXPECT_NE(Result.Output.find(C.Message), std::string::npos) << C.Arguments << "\n" << Result.Output;
    }
}

TEST_F(KelmHost, EchoesUnansweredRequestsWithEscapedBytes)
{
    // The single quotes keep the shell from touching the backslashes, so the host itself decodes
    // \x00 and \\. The second request is then a, NUL, b and one backslash: 4 bytes, 5 with the
    // type byte. --type applies to the requests after it, and the one of type 2 gets no reply.
    const TRun Result = RunHost(Module() + " 'Node=17' 'a\\x00b\\\\' --type 2 'ignored'");
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "sender=1 length=8 text=\\x01Node=17\n"
                             "sender=2 length=5 text=\\x01a\\x00b\\\\\n");
}

TEST_F(KelmHost, ReadsRequestsFromStandardInput)
{
    // Each line is a request, and a carriage return before the line feed is dropped: both lengths
    // are 6 characters plus the type byte.
    const TRun Result = RunHost(Module(), "Node=1\nNode=2\r\n");
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    EXPECT_EQ(Result.Output, "sender=1 length=7 text=\\x01Node=1\nsender=2 length=7 text=\\x01Node=2\n");
}

TEST_F(KelmHost, AnswersFromTheDemoDatabase)
{
    const std::string Database = Dir / "demo.fdb";
    kelm::test::CreateEmbeddedDatabase(Database, kelm::test::DemoSql());
    // Replaces the settings from SetUp; this has to come before the host starts.
    WriteSettings(Database);

    // Single quotes also stop the shell from expanding $1 in $12, which the module reads as
    // hexadecimal: node 18.
    const TRun Result = RunHost(Module() + " 'Node=17' 'Node=99' 'Node=$12'");
    EXPECT_EQ(Result.ExitCode, 0) << Result.Output;
    // Each row makes its own reply under the request's sender number, so node 17 gives three; node
    // 99 has no rows and is echoed.
    EXPECT_EQ(Result.Output,
              "sender=1 length=59 text=\\x01Node=17,CALLNODE=17,KELMTYPE=2,KELMNODE=305,KELMTASKID=812\n"
              "sender=1 length=59 text=\\x01Node=17,CALLNODE=17,KELMTYPE=1,KELMNODE=306,KELMTASKID=813\n"
              "sender=1 length=59 text=\\x01Node=17,CALLNODE=17,KELMTYPE=4,KELMNODE=410,KELMTASKID=900\n"
              "sender=2 length=8 text=\\x01Node=99\n"
              "sender=3 length=61 text=\\x01Node=$12,CALLNODE=18,KELMTYPE=3,KELMNODE=501,KELMTASKID=1001\n");
}

TEST_F(KelmHost, AMissingClientLibraryMakesTheStartFail)
{
    // The client library is hidden in a mount namespace of the host's own.
    const std::string Library = fs::canonical("/usr/lib/x86_64-linux-gnu/libfbclient.so.2").string();
    // Mounting needs rights that the test's user may lack, so a trial run decides between testing
    // and skipping.
    if (std::system("unshare --mount true 2>/dev/null") != 0)
        GTEST_SKIP() << "no mount namespaces here (unshare --mount failed)";
    // The bind mount covers the resolved library file with /dev/null for this process tree only.
    // The paths are quoted for the inner shell and the whole script again for the outer one; exec
    // makes the host's exit code the one returned.
    const TRun Result = RunShell("unshare --mount sh -c " +
                                 ShellQuote("mount --bind /dev/null " + ShellQuote(Library) + " && exec " + Host() +
                                            " --timeout 2 " + ShellQuote(Module()) + " Node=1 </dev/null"));
    EXPECT_EQ(Result.ExitCode, 1) << Result.Output;
    EXPECT_NE(Result.Output.find("no reply to request 1"), std::string::npos) << Result.Output;

    const std::vector<std::string> Lines = kelm::test::ReadLogMessages(Dir.Path(), "KELMSetup.so");
    const auto Failed = std::find_if(Lines.begin(), Lines.end(), [](const std::string &Line) {
        return Line.rfind("KELMSetupManager not initialized: ", 0) == 0;
    });
    // Has to be an ASSERT, since the next check dereferences Failed.
    ASSERT_NE(Failed, Lines.end()) << ::testing::PrintToString(Lines);
    EXPECT_NE(Failed->find("libfbclient.so.2"), std::string::npos) << *Failed;
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "KELMSetupManager initialized"), 0);
    EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "PLUGIN PANIC: Plugin is not initialized!"), 1);
}

} // namespace
