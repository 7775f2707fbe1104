// A loaded module whose settings file is damaged (binary garbage, lines of a
// mebibyte, no "DB" section) or not a regular file, and a host INI file that
// is not one either.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/HostFiles.h"
#include "support/TestData.h"
#include "support/TestModule.h"

using namespace kelm::test;

namespace {

// Lines of Text split at LF, a CR before it kept.
std::vector<std::string> SplitLines(const std::string &Text)
{
    std::vector<std::string> Lines;
    std::size_t Start = 0;
    while (Start < Text.size()) {
        const std::size_t End = std::min(Text.find('\n', Start), Text.size());
        Lines.push_back(Text.substr(Start, End - Start));
        Start = End + 1;
    }
    return Lines;
}

std::string WithoutCR(std::string Line)
{
    if (!Line.empty() && Line.back() == '\r')
        Line.pop_back();
    return Line;
}

// The values of the "DB" section's six keys as the file holds them, read
// line by line: the first [DB] header, then key=value lines up to the next
// section header. A missing key is absent from the result.
std::vector<std::pair<std::string, std::string>> DBSectionKeys(const std::string &File)
{
    static const char *const Keys[] = {"DBFile", "DBUser", "DBPass", "DBLang", "DBTime", "Protocol"};
    std::vector<std::pair<std::string, std::string>> Found;
    bool InSection = false;
    for (const std::string &Raw : SplitLines(File)) {
        const std::string Line = WithoutCR(Raw);
        if (!Line.empty() && Line[0] == '[') {
            if (InSection)
                break;
            InSection = Line == "[DB]";
            continue;
        }
        if (!InSection)
            continue;
        for (const char *Key : Keys)
            if (Line.rfind(std::string(Key) + "=", 0) == 0)
                Found.emplace_back(Key, Line.substr(std::string(Key).size() + 1));
    }
    return Found;
}

// True when every line of Old stands in New, in the same order.
::testing::AssertionResult KeepsEveryOtherLine(const std::string &Old, const std::string &New)
{
    const std::vector<std::string> NewLines = SplitLines(New);
    std::size_t At = 0;
    for (const std::string &Raw : SplitLines(Old)) {
        const std::string Line = WithoutCR(Raw);
        while (At < NewLines.size() && WithoutCR(NewLines[At]) != Line)
            ++At;
        if (At == NewLines.size())
            return ::testing::AssertionFailure() << "lost the line of " << Line.size() << " bytes beginning "
                                                 << ::testing::PrintToString(Line.substr(0, 40));
        ++At;
    }
    return ::testing::AssertionSuccess();
}

// Bytes 0 to 255 in a fixed pseudo-random order, many times over, with no
// line that a reader could take for a section header.
std::string BinaryGarbage(std::size_t Size)
{
    std::string Bytes;
    uint32_t State = 12345;
    while (Bytes.size() < Size) {
        State = State * 1103515245u + 12345u;
        char C = static_cast<char>(State >> 16);
        if (C == '[')
            C = '{';
        Bytes.push_back(C);
    }
    return Bytes;
}

TEST(SettingsFault, ADamagedFileKeepsItsContentAndGetsACompleteSection)
{
    struct Case {
        const char *Name;
        std::string Content;       // DBFILE stands for the module's missing database
        std::string DBUser;        // the value the module reads, "" for the default
        bool HasDBFile;
    };
    const std::string Mebibyte(1 << 20, 'x');
    const Case Cases[] = {
        {"binary garbage before the section", BinaryGarbage(8192) + "\n[DB]\nDBFile=DBFILE\nDBUser=admin\n", "admin",
         true},
        {"binary garbage inside the section",
         "[DB]\nDBFile=DBFILE\n" + BinaryGarbage(4096) + "\nDBUser=admin\n[Tail]\nT=1\n", "admin", true},
        {"a line of 1 MiB in another section and in the section",
         "[Other]\nBig=" + Mebibyte + "\n[DB]\nDBFile=DBFILE\n" + Mebibyte + "\nDBUser=admin\n", "admin", true},
        {"no DB section", "[Other]\nA=1\n; a comment\n\n[Third]\nB=2", "", false},
        {"nothing but garbage", BinaryGarbage(4096), "", false},
    };
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.Name);
        TTestModule Module;
        std::string Content = C.Content;
        const std::string DBFile = Module.Dir() + "missing.fdb";
        if (const std::size_t At = Content.find("DBFILE"); At != std::string::npos)
            Content.replace(At, 6, DBFile);
        Module.WriteSettings(Content);

        Module.Init();
        if (C.HasDBFile) {
            // Started with what it read: the request goes to that database.
            Module.Command(1, Request("Node=1"));
            ASSERT_TRUE(Module.WaitForReplies(1));
            EXPECT_EQ(CountLines(Module.LogMessages(), "MSG: Node=1"), 1u);
            EXPECT_EQ(CountContaining(Module.LogMessages(), "> DBOpen:: Connecting to " + DBFile), 1u);
        }
        Module.Finalize();

        const std::string After = Module.ReadSettings();
        EXPECT_EQ(CountLines(Module.LogMessages(), "WriteSettings:: OK"), 1u);
        EXPECT_TRUE(KeepsEveryOtherLine(Content, After));
        const auto Keys = DBSectionKeys(After);
        const std::vector<std::pair<std::string, std::string>> Expected = {
            {"DBFile", C.HasDBFile ? DBFile : "hostname:c:\\KELM.fdb"},
            {"DBUser", C.DBUser.empty() ? "SYSDBA" : C.DBUser},
            {"DBPass", ""},
            {"DBLang", "WIN1251"},
            {"DBTime", "1200000"},
            {"Protocol", "1"},
        };
        std::vector<std::pair<std::string, std::string>> Sorted = Keys;
        auto Order = [](const auto &A, const auto &B) { return A.first < B.first; };
        std::vector<std::pair<std::string, std::string>> ExpectedSorted = Expected;
        std::sort(Sorted.begin(), Sorted.end(), Order);
        std::sort(ExpectedSorted.begin(), ExpectedSorted.end(), Order);
        EXPECT_EQ(Sorted, ExpectedSorted);
        if (!C.HasDBFile && Content.find("[DB]") == std::string::npos) {
            EXPECT_EQ(After.compare(0, Content.size(), Content), 0) << "the old content is not kept as it was";
        }
    }
}

} // namespace

namespace {

// Runs Step on a thread of its own and waits for it at most a minute (a
// hang guard, not a measure); when it does not return, a writer opens Fifo,
// which ends a reader's wait, and the step is reported as blocked.
::testing::AssertionResult ReturnsWithoutBlocking(const std::function<void()> &Step, const std::string &Fifo)
{
    std::promise<void> Done;
    std::future<void> Finished = Done.get_future();
    std::thread Runner([&] {
        Step();
        Done.set_value();
    });
    const bool Returned = Finished.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    if (!Returned) {
        const int Writer = ::open(Fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        Runner.join();
        if (Writer >= 0)
            ::close(Writer);
        return ::testing::AssertionFailure() << "blocked on " << Fifo;
    }
    Runner.join();
    return ::testing::AssertionSuccess();
}

void MakeFifo(const std::string &Path)
{
    std::filesystem::remove(Path);
    ASSERT_EQ(::mkfifo(Path.c_str(), 0600), 0) << std::strerror(errno);
}

// A settings file that is a FIFO or a folder reads as a missing one, and its
// write-back fails as for a read-only file: the start fails with its line
// and blocks nothing. A host INI file that is a FIFO names no log server,
// and loading the module does not wait for a writer.
TEST(SettingsFault, AFileThatIsNotARegularFileNeverBlocks)
{
    struct TCase {
        const char *Title;
        bool Fifo; // else a folder
    };
    for (const TCase &Case : {TCase{"a FIFO", true}, TCase{"a folder", false}}) {
        SCOPED_TRACE(Case.Title);
        TTestModule Module;
        if (Case.Fifo)
            MakeFifo(Module.SettingsPath());
        else
            std::filesystem::create_directory(Module.SettingsPath());
        EXPECT_TRUE(ReturnsWithoutBlocking([&] { Module.Init(); }, Module.SettingsPath()));
        EXPECT_EQ(CountLines(Module.LogMessages(),
                             "KELMSetupManager not initialized: Unable to write to " + Module.SettingsPath()),
                  1u);
        std::filesystem::remove(Module.SettingsPath());
    }

    // The host's INI file is read when the module is loaded.
    MakeFifo(THostIni::Path());
    std::unique_ptr<TTestModule> Loaded;
    EXPECT_TRUE(ReturnsWithoutBlocking([&] { Loaded = std::make_unique<TTestModule>(); }, THostIni::Path()));
    std::filesystem::remove(THostIni::Path());
    ASSERT_TRUE(Loaded);
    Loaded->WriteSettings(SettingsText({.DBFile = Loaded->Dir() + "missing.fdb", .DBTime = 0}));
    Loaded->Init();
    EXPECT_EQ(CountLines(Loaded->LogMessages(), "ReadSettings:: OK"), 1u) << "the log is written to its file";
}

} // namespace

namespace {

// The module's folder is renamed while the module is loaded, and the host
// starts it again: the module keeps the settings file name it had at load,
// which is no longer there, so the start fails with its line (and no line
// says that the settings were read); it writes no
// settings file anywhere else (such as one named relative to the current
// folder).
TEST(SettingsFault, AModuleWhoseFolderMovedKeepsItsSettingsFileName)
{
    TTestModule Module;
    Module.WriteSettings(SettingsText({.DBFile = Module.Dir() + "missing.fdb", .DBTime = 0}));
    Module.Init();
    Module.Finalize();
    const std::string Settings = Module.SettingsPath();
    const std::string Folder = Module.Dir().substr(0, Module.Dir().size() - 1);
    std::filesystem::rename(Folder, Folder + ".moved");
    std::filesystem::remove(".ini");

    Module.Init();
    const bool Strayed = std::filesystem::exists(".ini");
    std::filesystem::remove(".ini");
    std::filesystem::rename(Folder + ".moved", Folder);
    EXPECT_FALSE(Strayed) << "a settings file in the current folder";
    const std::vector<std::string> Lines = Module.LogMessages();
    EXPECT_EQ(CountLines(Lines, "KELMSetupManager not initialized: Unable to write to " + Settings), 1u);
    EXPECT_EQ(CountLines(Lines, "ReadSettings:: OK"), 1u) << "only the first start's: the second read nothing";
}

} // namespace
