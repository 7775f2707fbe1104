// A loaded module whose settings file is damaged: binary garbage, lines of a
// mebibyte, no "DB" section.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
