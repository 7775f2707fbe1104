// The module log when its day folder cannot be made: a file stands where
// the folder should be.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log/ModuleLog.h"
#include "log/ModuleLogNames.h"
#include "log/UniLog.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "support/TestData.h"
#include "support/TestFiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace kelm::test;

namespace {

bool Contains(const std::string &Text, const std::string &Part)
{
    return Text.find(Part) != std::string::npos;
}

// "YYYY_MM_DD" of the local date at Time.
std::string DayFolderName(std::time_t Time)
{
    std::tm Local{};
    localtime_r(&Time, &Local);
    char Name[48];
    std::snprintf(Name, sizeof Name, "%04d_%02d_%02d", Local.tm_year + 1900, Local.tm_mon + 1, Local.tm_mday);
    return Name;
}

// Files in the way of the day folders of a log under Root: today's and, when
// the test runs over midnight, tomorrow's. Removed by Clear.
class TDayFolderObstacle {
public:
    explicit TDayFolderObstacle(const std::string &Root) : FLogs(Root + "Logs/")
    {
        fs::create_directories(FLogs);
        const std::time_t Now = std::time(nullptr);
        for (const std::time_t Time : {Now, Now + 120})
            if (!fs::exists(FLogs + DayFolderName(Time)))
                WriteFile(FLogs + DayFolderName(Time), "not a folder");
    }
    void Clear()
    {
        for (const auto &Entry : fs::directory_iterator(FLogs))
            if (Entry.is_regular_file())
                fs::remove(Entry.path());
    }
    // The log files under the folder, whatever their day.
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> Files;
        for (const auto &Entry : fs::recursive_directory_iterator(FLogs))
            if (Entry.is_regular_file() && Entry.path().extension() == ".log")
                Files.push_back(Entry.path().string());
        return Files;
    }

private:
    std::string FLogs;
};

// The module log of this test program, aimed at a folder of the test's own.
TEST(LogFolderFault, EveryLogMessageIsTrueWhileTheDayFolderCannotBeMade)
{
    TTempDir Dir;
    TDayFolderObstacle Obstacle(Dir.Path());
    kelm::tUniLog Log(kelm::ModuleLogPattern(Dir.Path(), "faults.so"), "");
    kelm::tUniLog *const Before = kelm::ModuleLog;
    kelm::ModuleLog = &Log;

    std::atomic<int> False{0};
    std::vector<std::thread> Writers;
    for (int T = 0; T < 4; ++T)
        Writers.emplace_back([&, T] {
            for (int I = 0; I < 100; ++I)
                if (!kelm::LogMessage("blocked " + std::to_string(T) + "/" + std::to_string(I)))
                    ++False;
        });
    for (std::thread &Writer : Writers)
        Writer.join();
    EXPECT_EQ(False, 0);
    EXPECT_TRUE(Obstacle.LogFiles().empty());

    Obstacle.Clear();
    EXPECT_TRUE(kelm::LogMessage("through again"));
    kelm::ModuleLog = Before;

    const std::vector<std::string> Files = Obstacle.LogFiles();
    ASSERT_EQ(Files.size(), 1u);
    const std::string Bytes = ReadFile(Files[0]);
    EXPECT_TRUE(Contains(Bytes, "through again\r\n")) << Bytes;
    EXPECT_FALSE(Contains(Bytes, "blocked")) << Bytes;
}

// The real host in a folder of its own, so that its log folder is the
// test's: requests answered while the day folder is blocked, lines in the
// file again once the obstacle is gone.
TEST(LogFolderFault, TheHostIsAnsweredAndTheLogComesBack)
{
    TTempDir Dir;
    fs::copy_file(KELM_HOST_PATH, Dir / "kelm-host");
    fs::permissions(Dir / "kelm-host", fs::perms::owner_all);
    fs::copy_file(KELM_MODULE_PATH, Dir / "KELMSetup.so");
    WriteFile(Dir / "KELMSetup.ini", SettingsText({.DBFile = Dir / "missing.fdb", .DBPass = "", .DBLang = ""}));
    TDayFolderObstacle Obstacle(Dir.Path());

    TChildProcess Host({Dir / "kelm-host", Dir / "KELMSetup.so"},
                       {.Output = TChildProcess::TOutput::ReadWithErrors, .WorkDir = Dir.Path()});
    const auto ReadReply = [&]() -> std::string {
        for (;;) {
            const std::optional<std::string> Line = Host.ReadLine(60s);
            if (!Line)
                return "(no reply)";
            if (Line->rfind("sender=", 0) == 0)
                return *Line;
        }
    };
    ASSERT_TRUE(Host.Write("Node=before\n"));
    EXPECT_EQ(ReadReply(), "sender=1 length=12 text=\\x01Node=before");
    EXPECT_TRUE(Obstacle.LogFiles().empty());

    Obstacle.Clear();
    ASSERT_TRUE(Host.Write("Node=after\n"));
    EXPECT_EQ(ReadReply(), "sender=2 length=11 text=\\x01Node=after");
    Host.CloseInput();
    EXPECT_EQ(Host.Wait(60s), 0);

    const std::vector<std::string> Files = Obstacle.LogFiles();
    ASSERT_EQ(Files.size(), 1u);
    const std::string Bytes = ReadFile(Files[0]);
    EXPECT_TRUE(Contains(Bytes, "MSG: Node=after\r\n")) << Bytes;
    EXPECT_TRUE(Contains(Bytes, "Finalize_Plugin\r\n")) << Bytes;
    EXPECT_FALSE(Contains(Bytes, "Node=before")) << Bytes;
}

} // namespace
