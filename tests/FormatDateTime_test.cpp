// The date/time formatter, file-name parts, folder creation, appending to
// files, the module's file names and loading libraries.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DynLib.h"
#include "platform/FileSystem.h"
#include "platform/FormatDateTime.h"
#include "platform/ModuleInfo.h"
#include "platform/Paths.h"
#include "support/TempDir.h"
#include "support/TestFiles.h"

namespace kelm {
namespace {

using kelm::test::ReadFile;

using test::TTempDir;

// 16:05:09.042 on 2 June 2017.
constexpr TSystemTime June2 = {2017, 6, 2, 16, 5, 9, 42};
// 00:00:00.000 on 1 January 1999: every field at its smallest.
constexpr TSystemTime NewYear = {1999, 1, 1, 0, 0, 0, 0};
// 23:59:59.999 on 31 December 2099: every field at its largest.
constexpr TSystemTime YearEnd = {2099, 12, 31, 23, 59, 59, 999};

TEST(FormatDateTime, ExpandsPatterns)
{
    // The test program runs in the C locale, whose time separator is ':'.
    ASSERT_EQ(TimeSeparator(), ':');

    struct Case {
        const char *Pattern;
        TSystemTime Time;
        const char *Expected;
    };
    const Case Cases[] = {
        // every token, zero-padded
        {"YYYY", June2, "2017"},
        {"MM", June2, "06"},
        {"DD", June2, "02"},
        {"HH", June2, "16"},
        {"NN", June2, "05"},
        {"SS", June2, "09"},
        {"ZZZ", June2, "042"},
        {"YYYY MM DD HH NN SS ZZZ", NewYear, "1999 01 01 00 00 00 000"},
        {"YYYY MM DD HH NN SS ZZZ", YearEnd, "2099 12 31 23 59 59 999"},
        // letters count regardless of case, also mixed within a token
        {"yyyy-mm-dd hh.nn.ss.zzz", June2, "2017-06-02 16.05.09.042"},
        {"yYyY mM dD Hh nN Ss zZz", June2, "2017 06 02 16 05 09 042"},
        // the colon is the time separator; other characters are copied
        {"HH:NN", June2, "16:05"},
        {" ._/\\-+#,;", June2, " ._/\\-+#,;"},
        // letters that begin no token are copied, and so is a token's rest
        {"Y M D H N S Z", June2, "Y M D H N S Z"},
        {"ABC", June2, "ABC"},
        {"HHH", June2, "16H"},
        {"MMM", June2, "06M"},
        {"YYYYY", June2, "2017Y"},
        {"ZZZZ", June2, "042Z"},
        // literal runs in either kind of quote lose their quotes and keep everything else
        {"\"YYYY:HH\"", June2, "YYYY:HH"},
        {"'YYYY:HH'", June2, "YYYY:HH"},
        {"\"it's\"HH", June2, "it's16"},
        {"'say \"HH\"'HH", June2, "say \"HH\"16"},
        {"\"\"HH''NN", June2, "1605"},
        {"HH\"_\"NN'_'SS", June2, "16_05_09"},
        // an unclosed run lasts to the end of the pattern
        {"HH\"NN:SS", June2, "16NN:SS"},
        {"HH'", June2, "16"},
        {"", June2, ""},
        // the two patterns the module uses
        {"HH:NN:SS.ZZZ ", June2, "16:05:09.042 "},
        {"HH:NN:SS.ZZZ ", YearEnd, "23:59:59.999 "},
        {"\"/srv/host/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_KELMSetup.so.log\"", June2,
         "/srv/host/Logs/2017_06_02/16_KELMSetup.so.log"},
        {"\"/srv/host/Logs/\"YYYY\"_\"MM\"_\"DD\"/\"HH\"_KELMSetup.so.log\"", NewYear,
         "/srv/host/Logs/1999_01_01/00_KELMSetup.so.log"},
    };
    for (const Case &C : Cases)
        EXPECT_EQ(FormatDateTime(C.Pattern, C.Time), C.Expected) << "pattern " << C.Pattern;
}

TEST(FormatDateTime, TimeStampIsThirteenCharacters)
{
    EXPECT_EQ(FormatDateTime("HH:NN:SS.ZZZ ", GetLocalTime()).size(), 13u);
}

TEST(FormatDateTime, ExpansionStopsAt256Characters)
{
    const std::string Folder(250, 'a');
    struct Case {
        std::string Pattern;
        std::string Expected;
    };
    const Case Cases[] = {
        // exactly at the limit, and one past it
        {"\"" + std::string(256, 'b') + "\"", std::string(256, 'b')},
        {"\"" + std::string(257, 'b') + "\"", std::string(256, 'b')},
        {std::string(300, '-'), std::string(256, '-')},
        // a token that straddles the limit is cut in its middle
        {"\"" + Folder + "\"YYYY\"_\"MM", Folder + "2017_0"},
        {"\"" + Folder + "\"HH:NN:SS", Folder + "16:05:"},
        // a literal that fills the expansion leaves no room for what follows
        {"\"/srv/" + Folder + "/\"YYYY", "/srv/" + Folder + "/"},
    };
    for (const Case &C : Cases) {
        const std::string Result = FormatDateTime(C.Pattern, June2);
        EXPECT_EQ(Result.size(), std::min(C.Expected.size(), MaxDateTimeExpansion));
        EXPECT_EQ(Result, C.Expected) << "pattern " << C.Pattern;
    }
}

TEST(Paths, SplitsAndChangesExtensions)
{
    struct Case {
        const char *FileName;
        const char *Folder;
        const char *Name;
        const char *WithIni;
    };
    const Case Cases[] = {
        {"/srv/host/kelm-host", "/srv/host/", "kelm-host", "/srv/host/kelm-host.ini"},
        {"/srv/host/KELMSetup.so", "/srv/host/", "KELMSetup.so", "/srv/host/KELMSetup.ini"},
        {"/a.b/c", "/a.b/", "c", "/a.b/c.ini"},
        {"my.plugin.so", "", "my.plugin.so", "my.plugin.ini"},
        {"plain", "", "plain", "plain.ini"},
        {"dir/.hidden", "dir/", ".hidden", "dir/.ini"},
        {"name.", "", "name.", "name.ini"},
        {"/srv/host/", "/srv/host/", "", "/srv/host/.ini"},
        {"/", "/", "", "/.ini"},
        {"", "", "", ".ini"},
        // '\\' and ':' are ordinary characters here
        {"C:\\Service\\host.exe", "", "C:\\Service\\host.exe", "C:\\Service\\host.ini"},
        {"//double//slash.x", "//double//", "slash.x", "//double//slash.ini"},
    };
    for (const Case &C : Cases) {
        EXPECT_EQ(ExtractFilePath(C.FileName), C.Folder) << C.FileName;
        EXPECT_EQ(ExtractFileName(C.FileName), C.Name) << C.FileName;
        EXPECT_EQ(ExtractFilePath(C.FileName) + ExtractFileName(C.FileName), C.FileName);
        EXPECT_EQ(ChangeFileExt(C.FileName, ".ini"), C.WithIni) << C.FileName;
    }
    EXPECT_EQ(ChangeFileExt("/srv/a.log", ""), "/srv/a");
    EXPECT_EQ(PathDelimiters(), "/");
}

class FileSystemTest : public ::testing::Test {
protected:
    static bool IsFolder(const std::string &Path) { return std::filesystem::is_directory(Path); }
    static void MakeFile(const std::string &Path, const std::string &Bytes)
    {
        std::ofstream(Path, std::ios::binary) << Bytes;
    }

    TTempDir FTemp;
};

TEST_F(FileSystemTest, ForceDirectoriesCreatesEveryMissingFolder)
{
    const std::string Cases[] = {
        FTemp / "one",
        FTemp / "a/b/c/d",
        FTemp / "trailing/slash/",
        FTemp / "doubled//delimiter",
        FTemp / "Logs/2017_06_02",
    };
    for (const std::string &Dir : Cases) {
        EXPECT_TRUE(ForceDirectories(Dir)) << Dir;
        EXPECT_TRUE(IsFolder(Dir)) << Dir;
        // a folder that is already there counts as present
        EXPECT_TRUE(ForceDirectories(Dir)) << Dir;
    }
    EXPECT_TRUE(ForceDirectories("/"));
    EXPECT_TRUE(ForceDirectories(FTemp.Path()));
}

TEST_F(FileSystemTest, ForceDirectoriesCreatesRelativeFolders)
{
    const std::filesystem::path Previous = std::filesystem::current_path();
    std::filesystem::current_path(FTemp.Path());
    const bool Made = ForceDirectories("rel/a/b");
    std::filesystem::current_path(Previous);
    EXPECT_TRUE(Made);
    EXPECT_TRUE(IsFolder(FTemp / "rel/a/b"));
}

TEST_F(FileSystemTest, ForceDirectoriesFailsWhenAFileStandsInTheWay)
{
    MakeFile(FTemp / "file", "x");
    const std::string Cases[] = {FTemp / "file", FTemp / "file/", FTemp / "file/sub", FTemp / "file/sub/deeper"};
    for (const std::string &Dir : Cases) {
        EXPECT_FALSE(ForceDirectories(Dir)) << Dir;
    }
    EXPECT_EQ(ReadFile(FTemp / "file"), "x");
}

TEST_F(FileSystemTest, ForceDirectoriesThrowsForAnEmptyName)
{
    try {
        ForceDirectories("");
        FAIL() << "no exception";
    } catch (const std::runtime_error &Error) {
        EXPECT_STREQ(Error.what(), "Unable to create directory");
    }
}

TEST_F(FileSystemTest, AppendToFileCreatesAndAppends)
{
    const std::string Name = FTemp / "log.txt";
    ASSERT_TRUE(AppendToFile(Name, "first\r\n", 7));
    struct stat Info {};
    ASSERT_EQ(::stat(Name.c_str(), &Info), 0);
    const mode_t Umask = ::umask(0);
    ::umask(Umask);
    EXPECT_EQ(Info.st_mode & 0777, 0644u & ~Umask);

    const char WithZero[] = {'a', '\0', 'b'};
    ASSERT_TRUE(AppendToFile(Name, WithZero, sizeof WithZero));
    ASSERT_TRUE(AppendToFile(Name, "", 0));
    EXPECT_EQ(ReadFile(Name), std::string("first\r\na\0b", 10));

    // an existing file is never emptied
    MakeFile(FTemp / "old.txt", "kept");
    ASSERT_TRUE(AppendToFile(FTemp / "old.txt", "+", 1));
    EXPECT_EQ(ReadFile(FTemp / "old.txt"), "kept+");
}

TEST_F(FileSystemTest, AppendToFileFailsWhenTheFileCannotBeOpened)
{
    ForceDirectories(FTemp / "folder");
    EXPECT_FALSE(AppendToFile(FTemp / "folder", "x", 1));
    EXPECT_FALSE(AppendToFile(FTemp / "missing/file.txt", "x", 1));
    EXPECT_FALSE(AppendToFile("", "x", 1));
    EXPECT_FALSE(std::filesystem::exists(FTemp / "missing"));
}

TEST_F(FileSystemTest, ConcurrentAppendersNeitherMixNorLoseBlocks)
{
    constexpr int Writers = 8;
    constexpr int BlocksPerWriter = 300;
    constexpr std::size_t BlockSize = 5000; // larger than a pipe's atomic write
    const std::string Name = FTemp / "shared.log";

    auto Block = [](int Writer, int Index) {
        std::string Text = std::to_string(Writer) + ":" + std::to_string(Index) + ":";
        Text.append(BlockSize - Text.size() - 1, static_cast<char>('a' + Writer));
        Text.push_back('\n');
        return Text;
    };

    std::vector<std::thread> Threads;
    std::vector<int> Failures(Writers, 0);
    for (int W = 0; W < Writers; ++W) {
        Threads.emplace_back([&, W] {
            for (int I = 0; I < BlocksPerWriter; ++I) {
                const std::string Text = Block(W, I);
                if (!AppendToFile(Name, Text.data(), Text.size()))
                    ++Failures[W];
            }
        });
    }
    for (std::thread &T : Threads)
        T.join();
    EXPECT_EQ(std::count(Failures.begin(), Failures.end(), 0), Writers);

    const std::string Bytes = ReadFile(Name);
    ASSERT_EQ(Bytes.size(), Writers * BlocksPerWriter * BlockSize);
    std::map<int, int> NextIndex; // blocks of one writer stand in its order
    for (std::size_t Pos = 0; Pos < Bytes.size(); Pos += BlockSize) {
        const std::string Text = Bytes.substr(Pos, BlockSize);
        const int Writer = std::stoi(Text);
        const int Index = std::stoi(Text.substr(Text.find(':') + 1));
        ASSERT_EQ(Text, Block(Writer, Index)) << "block at offset " << Pos;
        ASSERT_EQ(Index, NextIndex[Writer]++) << "writer " << Writer;
    }
    for (int W = 0; W < Writers; ++W)
        EXPECT_EQ(NextIndex[W], BlocksPerWriter);
}

TEST(ModuleInfo, NamesTheTestProgram)
{
    const std::string Module = GetModuleFileName();
    ASSERT_FALSE(Module.empty());
    EXPECT_EQ(Module.front(), '/');
    EXPECT_TRUE(std::filesystem::is_regular_file(Module)) << Module;
    // linked into the program itself, this code's file is the executable
    EXPECT_EQ(Module, GetHostExeFileName());
    EXPECT_EQ(std::filesystem::canonical(Module).string(), Module);
}

TEST(ModuleInfo, IsAbsoluteWhateverTheCurrentFolder)
{
    TTempDir Temp;
    const std::string Before = GetModuleFileName();
    const std::filesystem::path Previous = std::filesystem::current_path();
    std::filesystem::current_path(Temp.Path());
    const std::string Module = GetModuleFileName();
    const std::string Host = GetHostExeFileName();
    std::filesystem::current_path(Previous);
    EXPECT_EQ(Module, Before);
    EXPECT_EQ(Host, Before);
}

TEST(DynLib, LoadsAndResolvesSymbols)
{
    TDynamicLibrary Library;
    std::string Error;
    ASSERT_TRUE(Library.Load("libm.so.6", &Error)) << Error;
    EXPECT_TRUE(Library.Loaded());
    using TCos = double (*)(double);
    const auto Cos = reinterpret_cast<TCos>(Library.Symbol("cos"));
    ASSERT_NE(Cos, nullptr);
    EXPECT_EQ(Cos(0.0), 1.0);
    EXPECT_EQ(Library.Symbol("no_such_symbol_here"), nullptr);

    TDynamicLibrary Moved(std::move(Library));
    EXPECT_FALSE(Library.Loaded());
    EXPECT_TRUE(Moved.Loaded());
    Moved.Free();
    EXPECT_FALSE(Moved.Loaded());
    EXPECT_EQ(Moved.Symbol("cos"), nullptr);
}

TEST(DynLib, FailureNamesTheLibraryAndTheSystemMessage)
{
    TTempDir Temp;
    std::ofstream(Temp / "not-a-library.so") << std::string(4096, 't');
    struct Case {
        std::string FileName;
        const char *SystemMessage;
    };
    const Case Cases[] = {
        {"libkelm-does-not-exist.so.7", "No such file or directory"},
        {Temp / "missing.so", "No such file or directory"},
        {Temp / "not-a-library.so", "invalid ELF header"},
    };
    for (const Case &C : Cases) {
        TDynamicLibrary Library;
        std::string Error;
        EXPECT_FALSE(Library.Load(C.FileName, &Error));
        EXPECT_FALSE(Library.Loaded());
        EXPECT_EQ(Error.rfind("Unable to load library \"" + C.FileName + "\": ", 0), 0u) << Error;
        EXPECT_NE(Error.find(C.SystemMessage), std::string::npos) << Error;
        EXPECT_FALSE(Library.Load(C.FileName)); // without a place for the message
    }
}

} // namespace
} // namespace kelm
