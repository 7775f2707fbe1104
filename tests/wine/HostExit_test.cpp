// A host that exits while a connection attempt of the module, given up at
// its deadline, is still under way: the host's process ends within a few
// seconds of its exit, with the exit code it chose, whatever the attempt
// is doing (still connecting, connected and waiting for the server's first
// answer, or past the handshake). This program is run again as that host.
#include "WinRelay.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "WinChildProcess.h"
#include "WinLoopback.h"
#include "WithFbServer.h"
#include "support/ModuleLogs.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;
using Clock = std::chrono::steady_clock;

constexpr int HostExitCode = 7;
// Failure limits, not measures: the attempt is given up about 3 s after the
// request; the host's exit then takes well under a second.
constexpr DWORD EchoLimitMs = 60000;
constexpr DWORD ExitLimitMs = 20000;
constexpr long long ExitBoundMs = 10000; // generous: the old wait was about 2 minutes
const char *const FolderVariable = "KELM_TEST_EXITING_HOST_FOLDER";
const char *const ModeVariable = "KELM_TEST_EXITING_HOST_MODE";
const char *const EventVariable = "KELM_TEST_EXITING_HOST_EVENT";
// The exiting host's copy, in the folder that the test gives it.
const char *const ExitingCopy = "KELMSetup.dll";

// Where the module's attempt is when the host exits.
struct TExitCase {
    const char *Mode;
    const char *Name;
};
const TExitCase ExitCases[] = {
    // A listener with room for one finished connection, never accepted: the
    // module's probe of the port takes it, and the client's own connection
    // request is dropped; the client's connect() goes on retrying.
    {"connecting", "still connecting"},
    // A listener that never accepts, with room: the client's connection is
    // made by the system, and the client waits for the server's answer.
    {"waiting", "connected, waiting for the server's first answer"},
    // The real server through a relay that stops passing anything once the
    // server has answered once: the attach is past the handshake.
    {"handshake", "past the handshake"},
};

// The port that the module is given in Mode, of a server made for the rest
// of the process (never closed: the process exits with it).
uint16_t ServerFor(const std::string &Mode, const std::string &Rows)
{
    if (Mode == "connecting") {
        const TLoopbackSocket Full = BindLoopback(SOCK_STREAM, 0);
        if (listen(Full.Socket, 0) != 0)
            throw std::runtime_error("listen failed: " + std::to_string(WSAGetLastError()));
        return Full.Port;
    }
    if (Mode == "waiting")
        return BindLoopback(SOCK_STREAM, 64).Port;
    return (new TStallingRelay(PortOf(Rows)))->Port();
}

// Run as its own process by the test below: a request whose attach stalls
// is echoed at the attempt's deadline; the host then signals the parent and
// exits (as a return from main does) with the attempt still under way.
TEST(ExitingHost, ExitsDuringAGivenUpAttempt)
{
    const char *Folder = std::getenv(FolderVariable);
    const char *Mode = std::getenv(ModeVariable);
    const char *EventName = std::getenv(EventVariable);
    if (Folder == nullptr || Mode == nullptr || EventName == nullptr)
        GTEST_SKIP() << "run by HostExit.AHostExitingDuringAGivenUpAttemptEndsAtOnceWithItsExitCode";
    WSADATA Data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &Data), 0);
    const std::string Rows = Env("KELM_TEST_ROWS_DB");
    const uint16_t Port = ServerFor(Mode, Rows);
    // Never destroyed: the process exits.
    auto *Copy = new TTestModule(TCopyPlace{.Folder = Folder, .FileName = ExitingCopy});
    Copy->WriteSettings(SettingsFor(WithPort(Rows, Port)));
    Copy->Start();
    Copy->Send(1, Request("Node=1"));
    ASSERT_TRUE(Copy->WaitForReplies(1, std::chrono::milliseconds(EchoLimitMs))) << "no echo";
    const THandle Exiting(OpenEventA(EVENT_MODIFY_STATE, FALSE, EventName));
    ASSERT_NE(Exiting.Get(), nullptr);
    std::fflush(nullptr);
    SetEvent(Exiting.Get());
    std::exit(HostExitCode);
}

struct TExit {
    bool Echoed = false;       // the host came to its exit
    long long TookMs = -1;     // from the exit to the process's end
    DWORD Code = STILL_ACTIVE; // STILL_ACTIVE: it did not end within the limit
};

// Runs the host above in Mode and measures its exit.
TExit RunExitingHost(const std::string &Folder, const std::string &Mode)
{
    const std::string EventName = "KELMTestExitingHost_" + std::to_string(GetCurrentProcessId()) + "_" + Mode;
    const THandle Exiting(CreateEventA(nullptr, TRUE, FALSE, EventName.c_str()));
    if (Exiting.Get() == nullptr)
        throw std::runtime_error("CreateEventA failed: " + std::to_string(GetLastError()));
    const TStartedProgram Started = StartThisProgram(
        "ExitingHost.ExitsDuringAGivenUpAttempt",
        {{FolderVariable, Folder}, {ModeVariable, Mode}, {EventVariable, EventName}});
    const THandle &Child = Started.Process;
    TExit Result;
    const HANDLE Either[] = {Exiting.Get(), Child.Get()};
    Result.Echoed = WaitForMultipleObjects(2, Either, FALSE, EchoLimitMs) == WAIT_OBJECT_0;
    const auto From = Clock::now();
    if (WaitForSingleObject(Child.Get(), ExitLimitMs) == WAIT_OBJECT_0) {
        Result.TookMs = static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - From).count());
        GetExitCodeProcess(Child.Get(), &Result.Code);
    } else {
        TerminateProcess(Child.Get(), 99);
        WaitForSingleObject(Child.Get(), INFINITE);
    }
    return Result;
}

TEST(HostExit, AHostExitingDuringAGivenUpAttemptEndsAtOnceWithItsExitCode)
{
    for (const TExitCase &Case : ExitCases) {
        SCOPED_TRACE(Case.Name);
        const TTempDir Folder;
        const TExit Exit = RunExitingHost(Folder.Path(), Case.Mode);
        RemoveLogFiles(ProgramDir(), ExitingCopy);
        std::printf("[ exit     ] a host exiting during a given-up attempt %s: ended %lld ms after its exit, "
                    "code %lu\n",
                    Case.Name, Exit.TookMs, Exit.Code);
        ASSERT_TRUE(Exit.Echoed) << "the host did not come to its exit";
        EXPECT_NE(Exit.Code, STILL_ACTIVE) << "the host was still running " << ExitLimitMs << " ms after its exit";
        EXPECT_EQ(Exit.Code, static_cast<DWORD>(HostExitCode)) << "the host did not end with its own exit code";
        EXPECT_LT(Exit.TookMs, ExitBoundMs);
    }
}

} // namespace
