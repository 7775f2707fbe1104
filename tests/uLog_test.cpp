// The log classes on real files, and the module log of this test program.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "log/FileLog.h"
#include "log/ModuleLog.h"
#include "log/ModuleLogNames.h"
#include "log/TimeSeparatedFileName.h"
#include "log/UniLog.h"
#include "platform/Clock.h"
#include "rtl/FormatDateTime.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"
#include "support/TestLogs.h"

namespace fs = std::filesystem;
using namespace kelm;
using kelm::test::HasTimeStamp;
using kelm::test::TTempDir;

namespace {

using kelm::test::ReadFile;

class FileLog : public ::testing::Test {
protected:
    TTempDir Dir;
    // Members are initialized in the order of their declaration: Name needs Dir and Log needs
    // Name, so the three must stay in this order. Log also goes before the folder is removed.
    std::string Name = Dir / "plain.log";
    tFileLog Log{Name};
};

TEST_F(FileLog, WritesStampedAndRawLinesAppendingToWhatIsThere)
{
    { std::ofstream(Name, std::ios::binary) << "old\r\n"; }
    EXPECT_TRUE(Log.Write("first"));
    EXPECT_TRUE(Log.WriteRaw("second"));
    EXPECT_TRUE(Log.WriteRaw(""));

    const std::string Bytes = ReadFile(Name);
    ASSERT_EQ(Bytes.size(), 5 + 13 + 7 + 8 + 2u);
    EXPECT_EQ(Bytes.substr(0, 5), "old\r\n");
    EXPECT_TRUE(HasTimeStamp(Bytes.substr(5, 13))) << Bytes;
    EXPECT_EQ(Bytes.substr(18), "first\r\nsecond\r\n\r\n");
}

TEST_F(FileLog, APrefixNamesAVariantFileInTheSameFolder)
{
    EXPECT_TRUE(Log.WriteTo("to x", "X"));
    EXPECT_TRUE(Log.WriteRawTo("raw to x", "X"));
    EXPECT_TRUE(Log.WriteTo("no prefix", ""));
    // The prefix and an underscore go before the file's name, not before the folder. The first 13
    // bytes skipped are the stamp of the first line; the raw line follows without one.
    EXPECT_EQ(ReadFile(Dir / "X_plain.log").substr(13), "to x\r\nraw to x\r\n");
    EXPECT_EQ(ReadFile(Name).substr(13), "no prefix\r\n");
}

TEST(FileLogNoName, AnEmptyFileNameWritesNothing)
{
    tFileLog Log{""};
    EXPECT_FALSE(Log.Write("a"));
    // A prefix does not turn an empty name into one that can be written.
    EXPECT_FALSE(Log.WriteTo("a", "X"));
    EXPECT_FALSE(Log.WriteRaw("a"));
    EXPECT_FALSE(Log.WriteRawTo("a", "X"));
}

TEST_F(FileLog, AFileThatCannotBeOpenedGivesFalse)
{
    // With a plain name the log does not make missing folders, unlike with a
    // tTimeSeparatedFileName. The second case fails because a folder already has the file's name.
    tFileLog InMissingFolder{Dir / "no/such/folder/x.log"};
    EXPECT_FALSE(InMissingFolder.Write("a"));
    fs::create_directory(Dir / "folder.log");
    tFileLog OnAFolder{Dir / "folder.log"};
    EXPECT_FALSE(OnAFolder.WriteRaw("a"));
}

// A line holds at most 8191 bytes and always ends with CR LF.
TEST_F(FileLog, LongLinesAreCutBeforeTheirLineEnd)
{
    struct Case {
        bool Stamped;
        std::size_t MessageBytes;
        std::size_t LineBytes;
        std::size_t MessageBytesKept;
    };
    // A stamped line has room for 8191 - 13 - 2 = 8176 bytes of message, a raw one for 8191 - 2 =
    // 8189. The cases lie on both sides of these limits: 8176 stamped bytes stay whole, 8177 lose
    // one.
    const Case Cases[] = {
        {true, 8176, 8191, 8176}, {true, 8177, 8191, 8176}, {true, 8178, 8191, 8176},
        {true, 10000, 8191, 8176}, {false, 8189, 8191, 8189}, {false, 8190, 8191, 8189},
    };
    for (const Case &C : Cases) {
        // Each case starts without a file, so that the size read below is that of one line. The
        // same Log object makes the file again.
        fs::remove(Name);
        const std::string Message(C.MessageBytes, 'm');
        ASSERT_TRUE(C.Stamped ? Log.Write(Message) : Log.WriteRaw(Message));
        const std::string Bytes = ReadFile(Name);
        SCOPED_TRACE(::testing::Message() << "stamped " << C.Stamped << ", " << C.MessageBytes << " bytes");
        EXPECT_EQ(Bytes.size(), C.LineBytes);
        EXPECT_EQ(Bytes.substr(Bytes.size() - 2), "\r\n");
        EXPECT_EQ(Bytes.substr(C.Stamped ? 13 : 0, C.MessageBytesKept), std::string(C.MessageBytesKept, 'm'));
    }
}

TEST_F(FileLog, LinesFromSeveralThreadsNeverMix)
{
    constexpr int Threads = 8;
    constexpr int Lines = 200;
    std::vector<std::thread> Writers;
    for (int T = 0; T < Threads; ++T)
        Writers.emplace_back([&, T] {
            // Each thread has its own letter and its own length (thread 0 writes 100 times 'a',
            // thread 7 writes 107 times 'h'), so bytes of another thread's line show in the
            // content or in the length.
            const std::string Message(100 + T, static_cast<char>('a' + T));
            for (int I = 0; I < Lines; ++I)
                Log.Write(Message);
        });
    for (std::thread &W : Writers)
        W.join();

    const std::string Bytes = ReadFile(Name);
    std::vector<int> Count(Threads);
    std::size_t Start = 0;
    while (Start < Bytes.size()) {
        const std::size_t End = Bytes.find("\r\n", Start);
        ASSERT_NE(End, std::string::npos);
        const std::string Line = Bytes.substr(Start, End - Start);
        ASSERT_TRUE(HasTimeStamp(Line));
        // The first byte after the stamp names the thread. The range is asserted, not just
        // expected, because T is the index into Count below.
        const int T = Line[13] - 'a';
        ASSERT_GE(T, 0);
        ASSERT_LT(T, Threads);
        EXPECT_EQ(Line.substr(13), std::string(100 + T, static_cast<char>('a' + T)));
        ++Count[T];
        // Continues behind the CR LF. A rest without a line end stops the test at the assertion
        // above, so a half-written last line is noticed as well.
        Start = End + 2;
    }
    for (int T = 0; T < Threads; ++T)
        EXPECT_EQ(Count[T], Lines);
}

class TimeSeparatedLog : public ::testing::Test {
protected:
    TTempDir Dir;
    // Text in double quotes is taken as it stands, and the fields outside are replaced: 2 June
    // 2017, 16 h gives "Logs/2017_06_02/16_mod.so.log" below Dir. The folder is quoted because its
    // name may hold letters that would be read as fields.
    std::string Pattern = "\"" + Dir.Path() + "Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_mod.so.log\"";
};

TEST_F(TimeSeparatedLog, MakesTheDaysFolderAndTheHoursFile)
{
    tFileLog Log{tTimeSeparatedFileName{Pattern}};
    // The hour can turn while the line is written, so the name is expanded before and after it.
    const std::string Before = FormatDateTime(Pattern, GetLocalTime());
    ASSERT_TRUE(Log.Write("line"));
    const std::string After = FormatDateTime(Pattern, GetLocalTime());
    const std::string Used = Log.GetFileName();
    EXPECT_TRUE(Used == Before || Used == After) << Used;
    // Written on a different hour than GetFileName just now: accept either.
    EXPECT_TRUE(fs::exists(Before) || fs::exists(After));
    EXPECT_EQ(Used.substr(0, Dir.Path().size() + 5), Dir.Path() + "Logs/");
}

TEST_F(TimeSeparatedLog, AFileInTheWayOfTheFolderLosesTheLines)
{
    { std::ofstream(Dir / "Logs") << "in the way"; }
    // A plain file named "Logs" keeps the day's folder from being made. The name is then empty and
    // lines are refused, but the failure does not stick: the same object writes again after the
    // removal.
    tFileLog Log{tTimeSeparatedFileName{Pattern}};
    EXPECT_FALSE(Log.Write("line"));
    EXPECT_FALSE(Log.WriteTo("line", "X"));
    EXPECT_EQ(Log.GetFileName(), "");
    fs::remove(Dir / "Logs");
    EXPECT_TRUE(Log.Write("line")) << "lines reach the file once the obstacle is gone";
}

TEST_F(TimeSeparatedLog, AFolderRemovedBetweenLinesIsMadeAgain)
{
    tFileLog Log{tTimeSeparatedFileName{Pattern}};
    ASSERT_TRUE(Log.Write("first"));
    fs::remove_all(Dir / "Logs");
    // The first line left a name whose folder is now gone. The second must make the folder anew
    // rather than fail on that name.
    EXPECT_TRUE(Log.Write("second"));
    std::string Bytes;
    for (const auto &Entry : fs::recursive_directory_iterator(Dir / "Logs"))
        if (Entry.is_regular_file())
            Bytes += ReadFile(Entry.path());
    // Only the second line is left, 13 bytes of stamp and 8 of text with its line end; the first
    // went with its folder. All files below "Logs" are read, so the hour's name need not be known
    // here.
    ASSERT_EQ(Bytes.size(), 13 + 8u);
    EXPECT_EQ(Bytes.substr(13), "second\r\n");
}

// GetFileName takes the object's lock like a line: it may be called while
// other threads write.
TEST_F(TimeSeparatedLog, GetFileNameBesideWritingThreads)
{
    tFileLog Log{tTimeSeparatedFileName{Pattern}};
    constexpr int Threads = 4;
    constexpr int Lines = 200;
    std::vector<std::thread> Writers;
    for (int T = 0; T < Threads; ++T)
        Writers.emplace_back([&, T] {
            for (int I = 0; I < Lines; ++I)
                Log.WriteRaw("line " + std::to_string(T));
        });
    int BadNames = 0;
    // Runs while the writers do. rfind with position 0 asks whether the name begins with the
    // folder, so an empty name counts as bad too. The failures are summed up and reported once
    // after the joins.
    for (int I = 0; I < Threads * Lines; ++I)
        BadNames += Log.GetFileName().rfind(Dir.Path() + "Logs/", 0) == 0 ? 0 : 1;
    for (std::thread &W : Writers)
        W.join();
    EXPECT_EQ(BadNames, 0);

    std::string Bytes;
    for (const auto &Entry : fs::recursive_directory_iterator(Dir / "Logs"))
        if (Entry.is_regular_file())
            Bytes += ReadFile(Entry.path());
    for (int T = 0; T < Threads; ++T) {
        const std::string Line = "line " + std::to_string(T) + "\r\n";
        std::size_t Count = 0;
        // Counts the whole lines of one thread in all files together, since the hour may turn
        // during the test.
        for (std::size_t At = Bytes.find(Line); At != std::string::npos; At = Bytes.find(Line, At + 1))
            ++Count;
        EXPECT_EQ(Count, static_cast<std::size_t>(Lines)) << T;
    }
    EXPECT_EQ(Bytes.size(), Threads * Lines * 8u);
}

// The kept expansion against a sequence of clock readings: each name is the
// expansion for its own time, across the ends of seconds, minutes, hours,
// days, months and years, leap days, and a clock set back.
TEST(TimeSeparatedFileName, EachNameIsTheExpansionForItsTime)
{
    TTempDir Dir;
    const std::string Folder = "\"" + Dir.Path() + "\"";
    struct TPatternCase {
        const char *Name;
        std::string Pattern;
    };
    // The patterns differ in their finest field, and two leave out a coarser one: at 16:05:09.042
    // "seconds without minutes" ends in "16_09.log" and "milliseconds without seconds" in
    // "16_05_042.log". A name may be kept only while none of its own fields changes.
    const TPatternCase Patterns[] = {
        {"hourly", ModuleLogPattern(Dir.Path(), "m.so")},
        {"minutes", Folder + "YYYY_MM_DD\"/\"HH_NN\".log\""},
        {"seconds", Folder + "YYYY_MM_DD\"/\"HH_NN_SS\".log\""},
        {"milliseconds", Folder + "YYYY_MM_DD\"/\"HH_NN_SS_ZZZ\".log\""},
        {"seconds without minutes", Folder + "YYYY_MM_DD\"/\"HH_SS\".log\""},
        {"milliseconds without seconds", Folder + "YYYY_MM_DD\"/\"HH_NN_ZZZ\".log\""},
        {"no field", Folder + "\"fixed.log\""},
    };
    // The order matters, as each reading meets what the one before it left behind. The step from
    // 42 to 43 milliseconds changes only the pattern with milliseconds and no other finer than it;
    // 2024 has a 29 February, 2100 has none. The last reading comes twice to ask for an unchanged
    // time.
    const TSystemTime Times[] = {
        {2017, 6, 2, 16, 5, 9, 42},
        {2017, 6, 2, 16, 5, 9, 43},
        {2017, 6, 2, 16, 5, 10, 0},
        {2017, 6, 2, 16, 6, 0, 0},
        {2017, 6, 2, 16, 59, 59, 999},
        {2017, 6, 2, 17, 0, 0, 0},
        {2017, 6, 2, 16, 59, 59, 999}, // set back by a millisecond
        {2017, 6, 2, 16, 30, 0, 0},
        {2017, 6, 2, 17, 30, 0, 0},
        {2017, 6, 2, 23, 59, 59, 999},
        {2017, 6, 3, 0, 0, 0, 0},
        {2017, 6, 30, 23, 59, 0, 0},
        {2017, 7, 1, 0, 0, 0, 0},
        {2023, 2, 28, 23, 0, 0, 0},
        {2023, 3, 1, 0, 0, 0, 0},
        {2024, 2, 28, 23, 0, 0, 0},
        {2024, 2, 29, 0, 0, 0, 0},
        {2024, 2, 29, 23, 59, 59, 999},
        {2024, 3, 1, 0, 0, 0, 0},
        {2100, 2, 28, 23, 59, 59, 999},
        {2100, 3, 1, 0, 0, 0, 0},
        {2017, 12, 31, 23, 59, 59, 999},
        {2018, 1, 1, 0, 0, 0, 0},
        {2017, 6, 2, 16, 5, 9, 42}, // set back by years
        {2017, 6, 2, 16, 5, 9, 42},
    };
    for (const TPatternCase &P : Patterns) {
        // One object goes through all the times of a pattern; a new one for each time would have
        // no kept expansion to get wrong. The reference is expanded afresh for each name.
        tTimeSeparatedFileName Names{P.Pattern};
        for (const TSystemTime &T : Times)
            EXPECT_EQ(Names.FileName(T), FormatDateTime(P.Pattern, T, 8192))
                << P.Name << " at " << T.Year << "-" << T.Month << "-" << T.Day << " " << T.Hour << ":" << T.Minute
                << ":" << T.Second << "." << T.Milliseconds;
    }
}

// An expansion's folder is made sure of when the expansion is made, not for
// every name given from it: a folder removed meanwhile is made again once
// ForgetShortcut has dropped the kept expansion, or with the next expansion.
TEST(TimeSeparatedFileName, TheFolderIsMadeOncePerExpansion)
{
    TTempDir Dir;
    tTimeSeparatedFileName Names{ModuleLogPattern(Dir.Path(), "m.so")};
    const std::string DayFolder = Dir / "Logs/2017_06_02";
    const std::string Name = Dir / "Logs/2017_06_02/16_m.so.log";
    const TSystemTime Time{2017, 6, 2, 16, 5, 9, 42};
    const TSystemTime SameHour{2017, 6, 2, 16, 59, 0, 0};
    const TSystemTime NextHour{2017, 6, 2, 17, 0, 0, 0};

    EXPECT_EQ(Names.FileName(Time), Name);
    EXPECT_TRUE(fs::is_directory(DayFolder));
    // The result tells whether the last name came from the kept expansion: false here after a full
    // one, true below after SameHour.
    EXPECT_FALSE(Names.ForgetShortcut()) << "the name was worked out in full";

    // Asked for once more before the folder is removed, so that an expansion is kept at that point
    // whatever ForgetShortcut did to the first.
    EXPECT_EQ(Names.FileName(Time), Name);
    fs::remove_all(Dir / "Logs");
    EXPECT_EQ(Names.FileName(SameHour), Name);
    EXPECT_FALSE(fs::exists(DayFolder)) << "a kept name does not look at its folder";
    EXPECT_TRUE(Names.ForgetShortcut());
    EXPECT_EQ(Names.FileName(SameHour), Name);
    EXPECT_TRUE(fs::is_directory(DayFolder));
    EXPECT_FALSE(Names.ForgetShortcut());

    // This time ForgetShortcut is not called: the new hour alone brings a new expansion, and the
    // folder with it.
    fs::remove_all(Dir / "Logs");
    EXPECT_EQ(Names.FileName(NextHour), Dir / "Logs/2017_06_02/17_m.so.log");
    EXPECT_TRUE(fs::is_directory(DayFolder));
}

// The module log's names in host folders longer than the date/time
// formatter's 256 characters: every line goes to its own hour's file, never to
// a name cut short. A name longer than the system takes is not written at all.
TEST(TimeSeparatedLogLongFolder, LinesGoToTheirOwnFileOrNowhere)
{
    TTempDir Root;
    struct Case {
        std::size_t FolderLength; // the host folder's, with its trailing '/'
        bool Written;
    };
    // The log adds 35 characters to the folder ("Logs/2017_06_02/16_KELMSetup.so.log"). So 225
    // passes 256 only with the file's name (260), 277 with the folder alone, and 4090 gives 4125,
    // more than the 4096 bytes that Linux allows a path.
    const Case Cases[] = {{225, true}, {277, true}, {1000, true}, {4090, false}};
    for (const Case &C : Cases) {
        SCOPED_TRACE(C.FolderLength);
        // Folders of at most 200 characters each, down to the length asked for.
        std::string Host = Root.Path();
        for (int Level = 0; Host.size() < C.FolderLength; ++Level) {
            // One character is set aside for the '/'. From a root of 40 characters to 277, the
            // first part is 200 (241 so far) and the second 277 - 241 - 1 = 35.
            const std::size_t Part = std::min<std::size_t>(200, C.FolderLength - Host.size() - 1);
            Host += std::string(std::max<std::size_t>(Part, 1), static_cast<char>('a' + Level % 26)) + "/";
        }
        // When just one character is missing, Part is 0 and raised to 1, which makes Host one too
        // long; it is cut here and gets its '/' back. The root's own path must be shorter than the
        // smallest case, or the cut would lead out of it.
        Host.resize(C.FolderLength);
        Host.back() = '/';
        if (C.Written)
            fs::create_directories(Host);
        tFileLog Log{tTimeSeparatedFileName{ModuleLogPattern(Host, "KELMSetup.so")}};
        EXPECT_EQ(Log.Write("line"), C.Written);
        const std::string Name = Log.GetFileName();
        if (C.Written) {
            EXPECT_EQ(Name, FormatDateTime(ModuleLogPattern(Host, "KELMSetup.so"), GetLocalTime(), 8192));
            // The last 17 characters are the ones a name cut short would lose.
            EXPECT_EQ(Name.substr(Name.size() - 17), "_KELMSetup.so.log");
        } else {
            EXPECT_EQ(Name, "");
        }
        // No other file came into being anywhere below the root.
        std::size_t Files = 0;
        for (const auto &Entry : fs::recursive_directory_iterator(Root.Path()))
            Files += Entry.is_regular_file() ? 1 : 0;
        EXPECT_EQ(Files, C.Written ? 1u : 0u);
        // Empties the root for the next case, whose file count would otherwise include this one's
        // file.
        for (const auto &Entry : fs::directory_iterator(Root.Path()))
            fs::remove_all(Entry.path());
    }
}

TEST(TimeSeparatedLogNoFolder, AnExpansionWithoutAFolderIsAnError)
{
    // The pattern gives a bare name such as "16_x.log". That is a mistake in the pattern and is
    // thrown out through Write, whereas a folder that cannot be made only gives false.
    tFileLog Log{tTimeSeparatedFileName{"HH\"_x.log\""}};
    EXPECT_THROW(Log.Write("line"), std::runtime_error);
}

TEST(ModuleLogPattern, ExpandsToTheHourlyFileWhateverTheNamesHold)
{
    const TSystemTime Time{2017, 6, 2, 16, 5, 9, 42};
    struct Case {
        const char *Folder;
        const char *Module;
        const char *Expected;
    };
    // Folder and module names come out unchanged even when they hold quotes or the letters of date
    // fields: "YYYY" in the third folder stays, while the pattern's own fields are replaced.
    const Case Cases[] = {
        {"/srv/host/", "KELMSetup.so", "/srv/host/Logs/2017_06_02/16_KELMSetup.so.log"},
        {"/srv/a \"quoted\" 'host'/", "my.plugin.so", "/srv/a \"quoted\" 'host'/Logs/2017_06_02/16_my.plugin.so.log"},
        {"/YYYY/HH/", "MM\"DD.so", "/YYYY/HH/Logs/2017_06_02/16_MM\"DD.so.log"},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(FormatDateTime(ModuleLogPattern(C.Folder, C.Module), Time), C.Expected);
}

// The module log of this program: it is created here, not at a module load.
class ModuleLogTest : public ::testing::Test {
protected:
    // Not created, so that a test can log before the log exists. The destructor frees the log even
    // when an assertion ends the test early, so the next test starts without one.
    test::TProgramLog Log{test::TProgramLog::NotCreated};
};

TEST_F(ModuleLogTest, LogMessageNeedsTheModuleLog)
{
    EXPECT_FALSE(LogMessage("before"));
    CreateModuleLog();
    ASSERT_NE(ModuleLog, nullptr);
    EXPECT_EQ(HostExeName(), test::ProgramName());
    EXPECT_EQ(ModuleFileName(), test::ProgramName());
    EXPECT_TRUE(LogMessage("during"));

    // The address is compared because a replaced log would leave other users of the pointer with
    // the old object.
    tUniLog *First = ModuleLog;
    CreateModuleLog();
    EXPECT_EQ(ModuleLog, First) << "a second CreateModuleLog changes nothing";

    FreeModuleLog();
    EXPECT_EQ(ModuleLog, nullptr);
    EXPECT_FALSE(LogMessage("after"));
    // FreeModuleLog must bear being called without a log: here, and once more in the fixture's
    // destructor.
    FreeModuleLog();

    // The files outlive the log and are read after it is freed. The exact match also shows that
    // making and freeing the log write no lines of their own.
    EXPECT_EQ(test::TProgramLog::Messages(),
              std::vector<std::string>{"during"});
}

// A text with line breaks is one line, the breaks shown as \r and \n;
// every other byte, a backslash included, stays as it is.
TEST_F(ModuleLogTest, LineBreaksInATextAreShownNotWritten)
{
    CreateModuleLog();
    ASSERT_NE(ModuleLog, nullptr);
    struct Case {
        std::string Text;
        std::string Logged;
    };
    // Written as it is, the first text would put a second line into the file that looks like a
    // message with its own stamp. The third holds a backslash and an 'n' from the start, so a "\n"
    // in the log can stand for a break or for these two characters.
    const Case Cases[] = {
        {"MSG: Node=1\r\n12:00:00.000 Finalize_Plugin", "MSG: Node=1\\r\\n12:00:00.000 Finalize_Plugin"},
        {"a\nb\rc\r\r", "a\\nb\\rc\\r\\r"},
        {"back\\slash \\n \x01\x7f\xff", "back\\slash \\n \x01\x7f\xff"},
    };
    for (const Case &C : Cases)
        EXPECT_TRUE(LogMessage(C.Text));
    std::vector<std::string> Expected;
    for (const Case &C : Cases)
        Expected.push_back(C.Logged);
    // Comparing the whole list also proves that each text made exactly one message.
    EXPECT_EQ(test::TProgramLog::Messages(), Expected);
}

TEST_F(ModuleLogTest, LogMessageIsTrueEvenWhenTheLineIsLost)
{
    CreateModuleLog();
    ASSERT_NE(ModuleLog, nullptr);
    // A folder where this hour's file should be: the line cannot be written.
    const std::string File = ModuleLog->GetFileName();
    ASSERT_FALSE(File.empty());
    fs::create_directory(File);
    // Write reports the lost line, but LogMessage only tells whether there is a module log.
    EXPECT_FALSE(ModuleLog->Write("lost"));
    EXPECT_TRUE(LogMessage("lost"));
    // Once the folder is gone the same log writes again. The lost texts are not kept for later, so
    // "kept" is the only message.
    fs::remove(File);
    EXPECT_TRUE(LogMessage("kept"));
    EXPECT_EQ(test::TProgramLog::Messages(),
              std::vector<std::string>{"kept"});
}

} // namespace
