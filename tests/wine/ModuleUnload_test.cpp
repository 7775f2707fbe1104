// The module's unload on Windows, where its unload hook runs under the
// loader lock and, at a process's exit, after every other thread has been
// ended: a host that unloads the module without Finalize_Plugin leaves it
// loaded with its instance running until Finalize_Plugin, and a host that
// exits in the middle of a request ends with its own exit code, neither
// hanging nor crashing.
#include "WinTestModule.h"

#include <thread>

namespace {

using namespace kelm::wintest;

constexpr DWORD HostExitCode = 7;
constexpr DWORD ExitLimitMs = 60000; // a failure limit, not a measure
const char *const ExitFolderVariable = "KELM_TEST_EXITING_HOST_FOLDER";
const char *const ExitModeVariable = "KELM_TEST_EXITING_HOST_MODE";

bool ModuleLoaded(const TModuleCopy &Copy)
{
    return GetModuleHandleA(Copy.FileName().c_str()) != nullptr;
}

TEST(ModuleUnload, FreeLibraryWithoutFinalizeLeavesTheInstanceRunningUntilFinalize)
{
    const std::string Folder = NewRunFolder();
    {
        TModuleCopy Copy(Folder);
        WriteFile(Copy.IniFile(), SettingsFor(Env("KELM_TEST_ROWS_DB")));
        Copy.Load();
        TReplies Replies;
        Copy.Start(Replies);
        Copy.FreeWithoutFinalize();
        ASSERT_TRUE(ModuleLoaded(Copy)) << "the running instance keeps the module loaded";

        // Loaded again, the module still has its instance: a request is
        // answered to the first Init_Plugin's callback, without a new start.
        Copy.Load();
        const std::string Marker = MarkerText(UniqueTag());
        Copy.Send(5, KELM_COMMAND_SETUP_REQUEST, "Node=3");
        Copy.Send(6, KELM_COMMAND_SETUP_REQUEST, Marker);
        const std::vector<TReply> Got = Replies.RepliesBefore(MarkerReply(Marker));
        EXPECT_EQ(Got.size(), 4u);

        Copy.Finalize();
        Copy.FreeWithoutFinalize();
        EXPECT_FALSE(ModuleLoaded(Copy)) << "after Finalize_Plugin the host's FreeLibrary unloads it";
    }
    if (!::testing::Test::HasFailure())
        RemoveFolder(Folder);
}

// Run as its own process by the test below: starts the module on the slow
// database, sends a request, and exits while the worker waits for the
// server's answer, with or without unloading the module first.
TEST(ExitingHost, ExitsInTheMiddleOfARequest)
{
    const char *Folder = std::getenv(ExitFolderVariable);
    const char *Mode = std::getenv(ExitModeVariable);
    if (Folder == nullptr || Mode == nullptr)
        GTEST_SKIP() << "run by ModuleUnload.AHostExitingInARequestEndsWithItsOwnExitCode";
    auto *Copy = new TModuleCopy(Folder); // never destroyed: the process exits
    WriteFile(Copy->IniFile(), SettingsFor(Env("KELM_TEST_SLOW_DB")));
    Copy->Load();
    auto *Replies = new TReplies;
    Copy->Start(*Replies);
    Copy->Send(1, KELM_COMMAND_SETUP_REQUEST, "Node=1");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (std::string(Mode) == "unloaded")
        Copy->FreeWithoutFinalize();
    std::fflush(nullptr);
    ExitProcess(HostExitCode);
}

// Runs this program as the exiting host above; its exit code, or a failure.
DWORD RunExitingHost(const std::string &Folder, const char *Mode)
{
    char Program[MAX_PATH * 4] = {};
    GetModuleFileNameA(nullptr, Program, sizeof Program);
    std::string CommandLine = std::string("\"") + Program + "\" --gtest_filter=ExitingHost.ExitsInTheMiddleOfARequest";
    SetEnvironmentVariableA(ExitFolderVariable, Folder.c_str());
    SetEnvironmentVariableA(ExitModeVariable, Mode);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Process{};
    const BOOL Started = CreateProcessA(nullptr, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &Startup, &Process);
    SetEnvironmentVariableA(ExitFolderVariable, nullptr);
    SetEnvironmentVariableA(ExitModeVariable, nullptr);
    if (!Started)
        throw std::runtime_error("CreateProcessA failed: " + std::to_string(GetLastError()));
    CloseHandle(Process.hThread);
    DWORD Code = STILL_ACTIVE;
    if (WaitForSingleObject(Process.hProcess, ExitLimitMs) != WAIT_OBJECT_0) {
        TerminateProcess(Process.hProcess, 99);
        WaitForSingleObject(Process.hProcess, INFINITE);
    } else {
        GetExitCodeProcess(Process.hProcess, &Code);
    }
    CloseHandle(Process.hProcess);
    return Code;
}

TEST(ModuleUnload, AHostExitingInARequestEndsWithItsOwnExitCode)
{
    for (const char *Mode : {"loaded", "unloaded"}) {
        SCOPED_TRACE(Mode);
        const std::string Folder = NewRunFolder();
        const DWORD Code = RunExitingHost(Folder, Mode);
        EXPECT_NE(Code, STILL_ACTIVE) << "the host hung at its exit";
        EXPECT_EQ(Code, HostExitCode) << "the host did not end with its own exit code";
        if (!::testing::Test::HasFailure())
            RemoveFolder(Folder);
    }
}

} // namespace
