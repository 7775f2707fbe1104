// Another process holds a lock on the module's log file: on the one byte far
// beyond its end that the module's appenders take turns on, or on every byte
// that a file can have, for 10 s or 30 s. The module's start and its lines on
// the worker go on within their bound: a line that waited its second for the
// file is lost, and the next line that gets through says how many were. A
// lock of the bytes that the file has leaves its end free: every line is
// written there.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "WinHostProcesses.h"
#include "kelm/plugin.h"
#include "support/ModuleLogs.h"
#include "support/TestData.h"
#include "support/TestModule.h"

namespace {

using namespace kelm::test;
using namespace kelm::wintest;
using TClock = std::chrono::steady_clock;

long long MsSince(TClock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(TClock::now() - Start).count();
}

// The holder: locks the file KELM_TEST_LOCK_FILE (the range that
// KELM_TEST_LOCK_RANGE names), sets the event KELM_TEST_LOCK_READY and keeps
// the lock for KELM_TEST_LOCK_MS or until the event KELM_TEST_LOCK_RELEASE
// is set.
TEST(LogFileLockHolder, HoldsTheLock)
{
    const std::string File = EnvOrEmpty("KELM_TEST_LOCK_FILE");
    if (File.empty())
        GTEST_SKIP() << "the holder of LogFileLock.StartAndLinesKeepTheirBoundWhileAnotherProcessHoldsTheLog";
    const std::string Range = EnvOrEmpty("KELM_TEST_LOCK_RANGE");
    const TNamedHandle Ready(OpenEventA(EVENT_MODIFY_STATE, FALSE, EnvOrEmpty("KELM_TEST_LOCK_READY").c_str()));
    const TNamedHandle Release(OpenEventA(SYNCHRONIZE, FALSE, EnvOrEmpty("KELM_TEST_LOCK_RELEASE").c_str()));
    HANDLE Log = CreateFileW(Wide(File).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(Log, INVALID_HANDLE_VALUE) << GetLastError();
    OVERLAPPED At{};
    DWORD Low = MAXDWORD, High = MAXDWORD;
    if (Range == "turn") {
        At.Offset = 0xFFFFFFF0u;
        At.OffsetHigh = 0x7FFFFFFFu;
        Low = 1, High = 0;
    } else if (Range == "bytes") {
        Low = GetFileSize(Log, nullptr), High = 0;
    }
    ASSERT_TRUE(LockFileEx(Log, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, Low, High, &At))
        << GetLastError();
    SetEvent(Ready.Get());
    WaitForSingleObject(Release.Get(), static_cast<DWORD>(std::atoi(EnvOrEmpty("KELM_TEST_LOCK_MS").c_str())));
    CloseHandle(Log);
}

TEST(LogFileLock, StartAndLinesKeepTheirBoundWhileAnotherProcessHoldsTheLog)
{
    const struct {
        const char *Range; // what the holder locks
        const char *Name;
        int HoldMs;
        bool Covers; // whether the lock covers the end of the file, where lines go
    } Cases[] = {{"turn", "the appenders' turn byte", 10000, true},
                 {"turn", "the appenders' turn byte", 30000, true},
                 {"all", "every byte a file can have", 10000, true},
                 {"all", "every byte a file can have", 30000, true},
                 {"bytes", "the file's bytes", 10000, false}};
    constexpr int Lines = 5;
    for (const auto &Case : Cases) {
        SCOPED_TRACE(std::string(Case.Name) + " for " + std::to_string(Case.HoldMs) + " ms");
        TTestModule Copy;
        // The log file of this hour, made by a start of its own.
        Copy.Start();
        Copy.Finalize();
        std::vector<std::string> Files = LogFiles(ProgramDir(), Copy.FileName());
        ASSERT_FALSE(Files.empty());
        const std::string File = Files.back();

        const std::string Tag = UniqueTag();
        const std::string ReadyName = "kelm-test-lock-ready." + Tag, ReleaseName = "kelm-test-lock-release." + Tag;
        const TNamedHandle Ready(CreateEventA(nullptr, TRUE, FALSE, ReadyName.c_str()));
        const TNamedHandle Release(CreateEventA(nullptr, TRUE, FALSE, ReleaseName.c_str()));
        THostProcess Holder("LogFileLockHolder.HoldsTheLock", {{"KELM_TEST_LOCK_FILE", File},
                                                               {"KELM_TEST_LOCK_RANGE", Case.Range},
                                                               {"KELM_TEST_LOCK_MS", std::to_string(Case.HoldMs)},
                                                               {"KELM_TEST_LOCK_READY", ReadyName},
                                                               {"KELM_TEST_LOCK_RELEASE", ReleaseName}});
        const HANDLE Either[] = {Ready.Get(), Holder.Get()};
        ASSERT_EQ(WaitForMultipleObjects(2, Either, FALSE, 60000), WAIT_OBJECT_0) << "the holder did not lock";

        // Init_Plugin writes its lines; the worker one line per command.
        const TClock::time_point Start = TClock::now();
        Copy.Start();
        const long long InitMs = MsSince(Start);
        const TClock::time_point Sent = TClock::now();
        for (int I = 0; I < Lines; ++I)
            Copy.Send(0, CommandBuffer(KELM_COMMAND_IGNORED, "Held=" + Tag + "/" + std::to_string(I)));
        Copy.RepliesBeforeMarker(1);
        const long long LinesMs = MsSince(Sent);
        const bool HeldThroughout = WaitForSingleObject(Holder.Get(), 0) == WAIT_TIMEOUT;
        SetEvent(Release.Get());
        ASSERT_EQ(Holder.Wait(60000), 0u);
        std::printf("[ figures  ] %s held for %d ms: Init_Plugin returned after %lld ms, %d lines and a marker "
                    "took %lld ms\n",
                    Case.Name, Case.HoldMs, InitMs, Lines, LinesMs);
        ASSERT_TRUE(HeldThroughout) << "the holder let go before the lines were written";
        // Bounds that tell a wait of a second a line from a wait for the
        // holder (Init_Plugin waited all of its time before).
        EXPECT_LT(InitMs, 5000);
        EXPECT_LT(LinesMs, 5000);

        // The lock is gone: the next line gets through, after the notice.
        const std::string After = "After=" + Tag;
        Copy.Send(0, CommandBuffer(KELM_COMMAND_IGNORED, After));
        EXPECT_TRUE(Copy.WaitForLogLine("MSG: " + After));
        Copy.Finalize();
        const std::vector<std::string> Messages = Copy.LogMessages();
        std::size_t Notices = 0, NoticeAt = 0, AfterAt = 0;
        for (std::size_t I = 0; I < Messages.size(); ++I) {
            if (Messages[I].find(" log lines lost: another process held the log file locked") != std::string::npos)
                ++Notices, NoticeAt = I;
            if (Messages[I] == "MSG: " + After)
                AfterAt = I;
        }
        // Only where the lines went to the file that the holder locked: an
        // hour that turned in between sends them to another.
        if (LogFiles(ProgramDir(), Copy.FileName()).back() != File)
            continue;
        if (!Case.Covers) {
            EXPECT_EQ(Notices, 0u) << TailOf(Messages);
            EXPECT_EQ(CountContaining(Messages, "MSG: Held=" + Tag), static_cast<std::size_t>(Lines));
            continue;
        }
        EXPECT_EQ(Notices, 1u) << TailOf(Messages);
        EXPECT_LT(NoticeAt, AfterAt) << TailOf(Messages);
        EXPECT_EQ(CountContaining(Messages, "MSG: Held=" + Tag), 0u) << "lines written into a locked file";
    }
}

} // namespace
